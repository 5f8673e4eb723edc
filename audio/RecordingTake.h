#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>

// One track of a take: interleaved 16-bit samples kept in memory in fixed chunks. The GUI thread
// allocates chunks ahead of need (reserveAhead) up to the take's bound; the audio thread appends
// into chunks that already exist and never allocates. A chunk is never moved once allocated, so
// growing the take never copies what it holds.
//
// Threads: configure(), clear() and reading the samples belong to whoever owns the take while the
// audio thread is out of it; reserveAhead() may run on the GUI thread while the audio thread
// appends (the chunk count is published with release, read with acquire).
class RecordingTake
{
public:
    // Two seconds of stereo at 48000 Hz.
    static constexpr int kChunkSamples = 2 * 2 * 48000;

    RecordingTake();
    ~RecordingTake();
    RecordingTake(const RecordingTake &) = delete;
    RecordingTake &operator=(const RecordingTake &) = delete;

    // Owner: sets the bound in samples and drops every sample and chunk.
    void configure(qint64 limitSamples, int chunkSamples = kChunkSamples);
    // Owner: drops the samples; keeps at most keepChunks chunks for the next take.
    void clear(int keepChunks);

    // GUI thread: allocates (and touches) chunks until at least spareSamples are free beyond
    // what is held, or the bound is reached. Returns false when memory ran out.
    bool reserveAhead(qint64 spareSamples);

    // Audio thread: appends all count samples or, when the allocated room is too small, none.
    bool append(const short *data, int count);

    qint64 samples() const { return m_samples.load(std::memory_order_acquire); }
    qint64 limit() const { return m_limit; }
    // Samples that can still be appended without a new chunk.
    qint64 room() const;
    int allocatedChunks() const { return m_allocated.load(std::memory_order_acquire); }

    // Owner: calls f(pointer, count) for each run of samples held, in order.
    template <typename F>
    void forEachSpan(F &&f) const
    {
        qint64 left = samples();
        for (int i = 0; left > 0 && i < m_chunkCount; ++i) {
            const qint64 n = qMin<qint64>(left, chunkSize(i));
            f(static_cast<const short *>(m_chunks[i]), n);
            left -= n;
        }
    }

private:
    qint64 chunkSize(int index) const;
    void release(int fromChunk);

    std::unique_ptr<short *[]> m_chunks;
    int m_chunkCount = 0;
    int m_chunkSamples = kChunkSamples;
    qint64 m_limit = 0;
    std::atomic<int> m_allocated{0};
    std::atomic<qint64> m_samples{0};
};
