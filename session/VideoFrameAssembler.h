#pragma once

#include "VideoPacket.h"

#include <QByteArray>

#include <vector>

// Puts the fragments of one peer's video frames back together, for that peer's receiver thread.
//
// Fragments are kept in fixed records addressed by their index, so reassembly needs no search. A
// frame counts as complete when its last fragment (index count - 1) arrives: the payloads of the
// records 0 to count - 1 are joined in index order. Loss is not detected: a position that no
// fragment of this frame reached still holds what an earlier frame left there, and a late
// fragment stays for the next frame. The records are never cleared while the assembler lives.
//
// The count comes from the network, so it is bounded: a frame of more than kMaxFragments
// fragments is refused, which bounds the records at 1024 x 1500 bytes.
class VideoFrameAssembler
{
public:
    static constexpr int kMaxFragments = 1024;

    enum Result {
        KeepAlive, // ignored
        Dropped,   // fields out of bounds
        Stored,    // kept for a frame to come
        Complete,  // frame() holds a new frame
    };

    Result add(const char *datagram, int length);

    // The last completed frame and the codec type of its last fragment.
    const QByteArray &frame() const { return m_frame; }
    int frameType() const { return m_frameType; }
    int records() const { return int(m_records.size()); }

private:
    std::vector<_VideoPacket> m_records;
    QByteArray m_frame;
    int m_frameType = VideoKeepAlive;
};
