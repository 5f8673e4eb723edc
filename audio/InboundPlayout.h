#pragma once

#include <QtGlobal>

#include <atomic>

class RingBuffer;

// Takes one peer's audio out of its inbound ring for the mix, and keeps that ring from holding
// more than the mix needs plus a margin for the lateness actually seen on the peer's datagrams.
//
// Everything buffered beyond that is delay heard by nobody's benefit: a burst of duplicates, a
// block whose mix was skipped or a sender whose clock runs fast each leave more in the ring, and
// without a target the delay only ever grows. The lowest level the ring falls to right after the
// mix, over a window of about a quarter of a second, is audio that was not needed in that window.
// But not needing it for a quarter of a second is no proof it will not be needed: a peer whose
// datagrams come a block late once a second leaves the ring a block fuller between two late ones,
// and giving that block up means running dry at the next late one, then finding the block again,
// giving it up again: a drop and a gap every time, on a path where nothing drifts.
//
// So the margin is measured, and held. How late the peer's audio comes is seen from the arrivals
// themselves: what has arrived, counted against one block per block of ours, dips when datagrams
// are late and comes back when they arrive. Lateness that comes again within a long while (twice
// as long as the peer has been heard, up to a minute) is kept for over that while: the deepest
// such dip is the margin, and only what the ring holds beyond it is given up, oldest first, a few
// frames per block (the block is read a little longer and squeezed back to its length), so
// nothing clicks. A single late moment (a thread somewhere woken late once) costs the gap it
// makes, and adds no delay for longer than the window. A surplus is a rise that does not come
// back down (duplicates, a skipped mix, a faster clock): it is given up within a second. A dry
// stretch longer than any lateness kept for is the peer stopping, not being late: the
// measurement starts over when it comes back.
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
    // The deepest lateness a margin is kept for, in frames (about 43 ms); a peer silent for
    // longer has stopped rather than come late.
    static constexpr int kMaxMarginFrames = 2048;
    // How long a margin is kept at most after the lateness that called for it, in frames.
    static constexpr qint64 kHoldFrames = 60 * 48000;
    // Lateness is told apart in steps of a 128-frame datagram.
    static constexpr int kDipStep = 128;
    static constexpr int kDipSteps = kMaxMarginFrames / kDipStep;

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
    int track(int levelFrames, int frames, bool dry);
    void endOfLateness();
    qint64 holdFrames() const;
    void observe(int levelFrames, int frames);
    static void squeeze(const short *in, int inFrames, short *out, int outFrames, int channels);

    // The lowest level after the mix: the current half window, the one before.
    int m_halfMinimum = -1;
    int m_previousHalfMinimum = -1;
    int m_halfFrames = 0;
    int m_excess = 0;
    bool m_playing = false;

    // The arrivals counted against one block per block of ours: the level before the mix plus
    // everything the playout itself moved (frames given up raise it, blocks that ran dry lower
    // it), so that only the peer's lateness moves it.
    qint64 m_shift = 0;
    bool m_tracking = false;
    qint64 m_heardFrames = 0;   // since the peer was first heard (or heard again after a stop)
    qint64 m_halfHighest = 0;   // the highest arrival count of the current half window
    qint64 m_previousHalfHighest = 0;
    qint64 m_arrived = 0;       // the latest arrival count
    int m_dryFrames = 0;
    qint64 m_eventDip = 0;      // the deepest dip of the lateness under way, 0 when none is
    qint64 m_eventTop = 0;      // the count it dipped from
    // Per depth of lateness in steps of kDipStep frames: when it was last seen, and until when the
    // margin for it is kept (it is kept once it has been seen again within the hold).
    qint64 m_lastSeen[kDipSteps] = {};
    qint64 m_keptUntil[kDipSteps] = {};
    int m_margin = 0;           // frames kept in the ring for lateness, beyond the block itself

    std::atomic<qint64> m_droppedFrames{0};
    std::atomic<qint64> m_underruns{0};
    short m_scratch[(kMaxFrames + kMaxFrames / kMaxDropShare) * 2] = {};
};
