#include "InboundPlayout.h"

#include "RingBuffer.h"

#include <algorithm>

bool InboundPlayout::read(RingBuffer *ring, short *out, int frames, int channels)
{
    if (!ring || !out || frames <= 0 || frames > kMaxFrames || channels < 1 || channels > 2)
        return false;
    const int frameBytes = 2 * channels;
    const int availableFrames = ring->getReadAvail() / frameBytes;
    if (availableFrames < frames) {
        if (m_playing)
            m_underruns.fetch_add(1, std::memory_order_relaxed);
        m_playing = false;
        track(availableFrames, frames, true);
        observe(0, frames);
        return false;
    }
    m_playing = true;
    const int dip = track(availableFrames, frames, false);

    int drop = 0;
    if (m_excess > 0) {
        drop = std::clamp(m_excess / kDropDivisor, 1, frames / kMaxDropShare);
        drop = std::min({drop, m_excess, availableFrames - frames});
    }
    if (drop > 0) {
        ring->read(reinterpret_cast<unsigned char *>(m_scratch), (frames + drop) * frameBytes);
        squeeze(m_scratch, frames + drop, out, frames, channels);
        m_excess -= drop;
        m_shift += drop;
        m_droppedFrames.fetch_add(drop, std::memory_order_relaxed);
    } else {
        ring->read(reinterpret_cast<unsigned char *>(out), frames * frameBytes);
    }
    // Late datagrams lower the level after the mix by as much as they are late; counted back in,
    // what is left is the level the ring keeps whether or not they are late just now.
    observe(ring->getReadAvail() / frameBytes + dip, frames);
    return true;
}

int InboundPlayout::track(int levelFrames, int frames, bool dry)
{
    if (!m_tracking) {
        if (dry)
            return 0;
        // First heard, or heard again after a stop: the lateness is measured from here on.
        m_tracking = true;
        m_shift = 0;
        m_heardFrames = 0;
        m_halfHighest = m_previousHalfHighest = levelFrames;
        m_dryFrames = 0;
        m_eventDip = 0;
        std::fill(std::begin(m_lastSeen), std::end(m_lastSeen), 0);
        std::fill(std::begin(m_keptUntil), std::end(m_keptUntil), 0);
        m_margin = 0;
    }
    m_heardFrames += frames;
    m_arrived = levelFrames + m_shift;
    const qint64 highest = std::max(m_previousHalfHighest, m_halfHighest);
    qint64 dip = 0;
    if (dry) {
        // Our clock moved on by a block the playout did not take.
        m_shift -= frames;
        m_dryFrames += frames;
        if (m_eventDip == 0)
            m_eventTop = highest;
        m_eventDip = std::max(m_eventDip, highest - m_arrived);
        // Silent for longer than anything is kept for: stopped, not late.
        if (m_dryFrames > kMaxMarginFrames) {
            m_tracking = false;
            m_margin = 0;
            return 0;
        }
    } else {
        m_dryFrames = 0;
        m_halfHighest = std::max(m_halfHighest, m_arrived);
        dip = std::max(highest, m_arrived) - m_arrived;
        if (dip > 0) {
            if (m_eventDip == 0)
                m_eventTop = highest;
            m_eventDip = std::max(m_eventDip, dip);
        } else if (m_eventDip > 0) {
            // Late audio that arrived brings the count back up to where it stood; audio that
            // never came (a block the peer's stream was not called for) leaves it lower for good,
            // and is no lateness to keep a margin for.
            if (m_arrived >= m_eventTop)
                endOfLateness();
            m_eventDip = 0;
        }
    }
    m_margin = 0;
    for (int step = kDipSteps - 1; step >= 0; --step) {
        if (m_keptUntil[step] > m_heardFrames) {
            m_margin = (step + 1) * kDipStep;
            break;
        }
    }
    return int(std::min<qint64>(dip, kMaxMarginFrames));
}

qint64 InboundPlayout::holdFrames() const
{
    // Twice as long as the peer has been heard, up to the hold: the turbulence of the first
    // moments is soon forgotten, lateness that keeps coming is kept for.
    return std::clamp<qint64>(2 * m_heardFrames, kWindowFrames, kHoldFrames);
}

void InboundPlayout::endOfLateness()
{
    // The audio came back after being this late: every depth up to this one was seen once more,
    // and a depth seen twice within the hold is kept for.
    const qint64 hold = holdFrames();
    const int steps = int(std::min<qint64>(kDipSteps, (m_eventDip + kDipStep - 1) / kDipStep));
    for (int step = 0; step < steps; ++step) {
        if (m_lastSeen[step] > 0 && m_heardFrames - m_lastSeen[step] <= hold)
            m_keptUntil[step] = m_heardFrames + hold;
        m_lastSeen[step] = m_heardFrames;
    }
    m_eventDip = 0;
}

void InboundPlayout::observe(int levelFrames, int frames)
{
    m_halfMinimum = m_halfMinimum < 0 ? levelFrames : std::min(m_halfMinimum, levelFrames);
    m_halfFrames += frames;
    if (m_halfFrames < kWindowFrames / 2)
        return;
    // The window is taken in two halves, so a surplus is seen at most one and a half windows
    // after it came. What never went below this level over the whole window, beyond the margin
    // kept for lateness, was never needed.
    const int windowMinimum = m_previousHalfMinimum < 0 ? m_halfMinimum : std::min(m_previousHalfMinimum, m_halfMinimum);
    m_excess = m_previousHalfMinimum < 0 ? 0 : std::max(0, windowMinimum - m_margin);
    m_previousHalfMinimum = m_halfMinimum;
    m_halfMinimum = -1;
    m_halfFrames = 0;
    m_previousHalfHighest = m_halfHighest;
    m_halfHighest = m_arrived;
}

void InboundPlayout::squeeze(const short *in, int inFrames, short *out, int outFrames, int channels)
{
    // Linear interpolation from inFrames onto outFrames, first and last frames kept, so the block
    // joins its neighbours without a step.
    if (outFrames == 1) {
        for (int c = 0; c < channels; ++c)
            out[c] = in[c];
        return;
    }
    const long long span = (long long)(inFrames - 1);
    const long long steps = (long long)(outFrames - 1);
    for (int k = 0; k < outFrames; ++k) {
        const long long position = k * span; // in units of 1 / steps
        const int index = int(position / steps);
        const long long fraction = position % steps;
        for (int c = 0; c < channels; ++c) {
            const int a = in[index * channels + c];
            const int b = index + 1 < inFrames ? in[(index + 1) * channels + c] : a;
            out[k * channels + c] = short(a + (b - a) * fraction / steps);
        }
    }
}
