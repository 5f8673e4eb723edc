/*
 * Keeps a track as a table of separately allocated chunks, so growing it only fills in the next
 * table entry. The table is sized once for the whole bound, and the allocated count tells the
 * appending side which entries it may use. Appending copies into those chunks and then publishes
 * the new sample count, which readers use to know how far the data is valid. Setting the bound
 * must come first, since it creates the table.
 */
#include "RecordingTake.h"

#include <algorithm>
#include <cstring>
#include <new>

RecordingTake::RecordingTake() = default;

RecordingTake::~RecordingTake()
{
    // On a take that was never configured the allocated count is 0, so the null table is not
    // touched.
    release(0);
}

void RecordingTake::configure(qint64 limitSamples, int chunkSamples)
{
    release(0);
    m_samples.store(0, std::memory_order_release);
    m_chunkSamples = std::max(1, chunkSamples);
    m_limit = std::max<qint64>(0, limitSamples);
    // Rounds up so that a partial last chunk gets an entry: a limit of 10 with chunks of 4 gives
    // (10 + 3) / 4 = 3.
    m_chunkCount = static_cast<int>((m_limit + m_chunkSamples - 1) / m_chunkSamples);
    m_chunks.reset(new short *[static_cast<size_t>(std::max(1, m_chunkCount))]());
}

void RecordingTake::clear(int keepChunks)
{
    m_samples.store(0, std::memory_order_release);
    release(std::max(0, keepChunks));
}

void RecordingTake::release(int fromChunk)
{
    const int allocated = m_allocated.load(std::memory_order_acquire);
    for (int i = fromChunk; i < allocated; ++i) {
        delete[] m_chunks[i];
        m_chunks[i] = nullptr;
    }
    m_allocated.store(std::min(allocated, fromChunk), std::memory_order_release);
}

// The last chunk is cut to the bound: with a limit of 10 and chunks of 4, index 2 holds min(4, 10
// - 8) = 2 samples.
qint64 RecordingTake::chunkSize(int index) const
{
    return std::min<qint64>(m_chunkSamples, m_limit - qint64(index) * m_chunkSamples);
}

qint64 RecordingTake::room() const
{
    const int allocated = m_allocated.load(std::memory_order_acquire);
    const qint64 capacity = std::min<qint64>(qint64(allocated) * m_chunkSamples, m_limit);
    return capacity - samples();
}

bool RecordingTake::reserveAhead(qint64 spareSamples)
{
    int allocated = m_allocated.load(std::memory_order_acquire);
    while (allocated < m_chunkCount && room() < spareSamples) {
        const qint64 size = chunkSize(allocated);
        short *chunk = new (std::nothrow) short[static_cast<size_t>(size)];
        if (!chunk)
            return false;
        // Touch every page here, so that the audio thread's first write into the chunk does not
        // fault a fresh page in.
        std::memset(chunk, 0, static_cast<size_t>(size) * sizeof(short));
        // The pointer must be in the table before the count is stored with release; otherwise the
        // appending thread could count a chunk whose entry is still null.
        m_chunks[allocated] = chunk;
        ++allocated;
        m_allocated.store(allocated, std::memory_order_release);
    }
    return true;
}

bool RecordingTake::append(const short *data, int count)
{
    if (count <= 0)
        return true;
    if (room() < count)
        return false;
    qint64 position = m_samples.load(std::memory_order_relaxed);
    int done = 0;
    while (done < count) {
        const int index = static_cast<int>(position / m_chunkSamples);
        const qint64 offset = position % m_chunkSamples;
        // A run stops at the chunk's end: with chunks of 4, position 3 and 3 samples to add, it
        // copies 1 and then 2 into the next chunk.
        const int n = static_cast<int>(std::min<qint64>(count - done, chunkSize(index) - offset));
        std::memcpy(m_chunks[index] + offset, data + done, static_cast<size_t>(n) * sizeof(short));
        done += n;
        position += n;
    }
    m_samples.store(position, std::memory_order_release);
    return true;
}
