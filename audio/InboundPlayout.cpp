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
        observe(0, frames);
        return false;
    }
    m_playing = true;

    int drop = 0;
    if (m_excess > 0) {
        drop = std::clamp(m_excess / kDropDivisor, 1, frames / kMaxDropShare);
        drop = std::min({drop, m_excess, availableFrames - frames});
    }
    if (drop > 0) {
        ring->read(reinterpret_cast<unsigned char *>(m_scratch), (frames + drop) * frameBytes);
        squeeze(m_scratch, frames + drop, out, frames, channels);
        m_excess -= drop;
        m_droppedFrames.fetch_add(drop, std::memory_order_relaxed);
    } else {
        ring->read(reinterpret_cast<unsigned char *>(out), frames * frameBytes);
    }
    observe(ring->getReadAvail() / frameBytes, frames);
    return true;
}

void InboundPlayout::observe(int levelFrames, int frames)
{
    m_halfMinimum = m_halfMinimum < 0 ? levelFrames : std::min(m_halfMinimum, levelFrames);
    m_halfFrames += frames;
    if (m_halfFrames < kWindowFrames / 2)
        return;
    // The window is taken in two halves, so a surplus is seen at most one and a half windows
    // after it came. What never went below this level over the whole window was never needed.
    const int windowMinimum = m_previousHalfMinimum < 0 ? m_halfMinimum : std::min(m_previousHalfMinimum, m_halfMinimum);
    m_excess = m_previousHalfMinimum < 0 ? 0 : windowMinimum;
    m_previousHalfMinimum = m_halfMinimum;
    m_halfMinimum = -1;
    m_halfFrames = 0;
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
