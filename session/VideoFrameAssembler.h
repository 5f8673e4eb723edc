#pragma once

#include "VideoPacket.h"

#include <QByteArray>

#include <vector>

// Puts the fragments of one peer's video frames back together, for that peer's receiver thread.
//
// The wire carries no frame number, so a frame is what arrives from a fragment with index 0 on:
// fragments of the same count and codec type, each index once. The frame is complete when every
// index 0 to count - 1 has arrived, in whatever order. Anything else ends the frame in progress
// unfinished (a new first fragment, another count or type, an index seen twice): that frame is
// dropped and counted as lost, and fragments whose first fragment never came are dropped too. So
// an assembled frame holds only its own bytes, never what an earlier frame left in a record.
//
// Fragments are kept in fixed records addressed by their index, so reassembly needs no search.
// The count comes from the network, so it is bounded: a frame of more than kMaxFragments
// fragments is refused, which bounds the records at 1024 x 1500 bytes.
class VideoFrameAssembler
{
public:
    static constexpr int kMaxFragments = 1024;

    enum Result {
        KeepAlive, // ignored
        Dropped,   // fields out of bounds, or a fragment of no frame in progress
        Stored,    // kept for the frame in progress
        Complete,  // frame() holds a new frame
    };

    Result add(const char *datagram, int length);

    // The last completed frame and its codec type.
    const QByteArray &frame() const { return m_frame; }
    int frameType() const { return m_frameType; }
    int records() const { return int(m_records.size()); }
    // Frames known to be lost: begun and never completed, or never begun.
    qint64 lostFrames() const { return m_lost; }

private:
    void abandon();

    std::vector<_VideoPacket> m_records;
    std::vector<bool> m_received;
    bool m_inProgress = false;
    bool m_orphaned = false; // fragments without a first one seen since the last frame began
    int m_count = 0;
    int m_type = VideoKeepAlive;
    int m_arrived = 0;
    qint64 m_lost = 0;
    QByteArray m_frame;
    int m_frameType = VideoKeepAlive;
};
