#pragma once

#include <QtGlobal>

#include <atomic>

class RingBuffer;

// Takes one peer's audio out of its inbound ring for the mix, and keeps that ring from holding
// more than the mix needs plus a margin for the lateness actually seen on the peer's datagrams.
//
// Everything buffered beyond that is delay heard by nobody's benefit: a late datagram, a burst of
// duplicates or a skipped block each leave one more block in the ring, and without a target the
// delay only ever grows. The margin is measured, not set: the lowest level the ring falls to
// right after the mix, over a window of about a quarter of a second, is audio that was never
// needed to ride out the peer's jitter. That much is the excess, and it is given up oldest first,
// a few frames per block (the block is read a little longer and squeezed back to its length), so
// nothing clicks. A peer whose datagrams arrive late now and then keeps the level at which the
// latest of them still made it in time.
//
// Audio thread only, apart from the counters, which the GUI thread reads for the metrics.
class InboundPlayout
{
public:
    // The window over which the ring's lowest level is taken, in frames.
    static constexpr int kWindowFrames = 12000;
    // At most this share of a block is given up per block (1 / kMaxDropShare), and the drop is an
    // eighth of what is left, so a large excess goes fast and a small one without a trace.
    static constexpr int kMaxDropShare = 2;
    static constexpr int kDropDivisor = 8;
    // The longest block handled, in frames.
    static constexpr int kMaxFrames = 1024;

    // Reads frames frames of channels channels (1 or 2) from the ring into out, giving up excess
    // on the way. False when the ring does not hold a whole block: out is untouched, the data
    // stays for the next block and the shortfall counts as an underrun once the peer had been
    // heard.
    bool read(RingBuffer *ring, short *out, int frames, int channels);

    // Frames given up to keep the delay down, and the times the ring ran dry after playing.
    qint64 droppedFrames() const { return m_droppedFrames.load(std::memory_order_relaxed); }
    qint64 underruns() const { return m_underruns.load(std::memory_order_relaxed); }
    // Frames still to give up from the last window's measurement.
    int pendingExcess() const { return m_excess; }

private:
    void observe(int levelFrames, int frames);
    static void squeeze(const short *in, int inFrames, short *out, int outFrames, int channels);

    int m_halfMinimum = -1;
    int m_previousHalfMinimum = -1;
    int m_halfFrames = 0;
    int m_excess = 0;
    bool m_playing = false;
    std::atomic<qint64> m_droppedFrames{0};
    std::atomic<qint64> m_underruns{0};
    short m_scratch[(kMaxFrames + kMaxFrames / kMaxDropShare) * 2] = {};
};
