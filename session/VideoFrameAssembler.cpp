/*
 * Rebuilds encoded frames from datagrams. add() parses a datagram, checks its fields, then extends
 * the frame in progress or ends it; a fragment with index 0 begins the next one. Payloads wait in
 * their records and are joined in index order once the last missing one arrives.
 */
#include "VideoFrameAssembler.h"

void VideoFrameAssembler::abandon()
{
    if (m_inProgress)
        ++m_lost;
    m_inProgress = false;
}

VideoFrameAssembler::Result VideoFrameAssembler::add(const char *datagram, int length)
{
    const _VideoPacket packet = _VideoPacket::fromDatagram(datagram, length);
    if (packet.isKeepAlive())
        return KeepAlive;
    if (!packet.isValid(kMaxFragments))
        return Dropped;

    // Index 0 does not continue a frame, even as a duplicate: it starts a new one. The flag lookup
    // comes last because the index is known to fit m_received only once the counts match.
    const bool ofThisFrame = m_inProgress && packet.index != 0 && packet.count == m_count
        && packet.type == m_type && !m_received[size_t(packet.index)];
    if (!ofThisFrame) {
        const bool abandoned = m_inProgress;
        abandon();
        if (packet.index != 0) {
            // Its frame's first fragment was lost (or came late): count that frame once, unless
            // this fragment just ended a frame that is already counted.
            if (!abandoned && !m_orphaned)
                ++m_lost;
            m_orphaned = true;
            return Dropped;
        }
        m_inProgress = true;
        m_orphaned = false;
        m_count = packet.count;
        m_type = packet.type;
        m_arrived = 0;
        m_received.assign(size_t(packet.count), false);
        // The records only grow. Leftovers from a longer frame are harmless, since completion
        // requires every index below m_count to be rewritten.
        if (int(m_records.size()) < packet.count)
            m_records.resize(size_t(packet.count));
    }
    m_records[size_t(packet.index)] = packet;
    m_received[size_t(packet.index)] = true;
    // For a count of 3, arrivals 0, 2, 1 return Stored, Stored, Complete.
    if (++m_arrived < m_count)
        return Stored;

    m_frame.clear();
    m_frame.reserve(m_count * _VideoPacket::kPayloadSize);
    for (int i = 0; i < m_count; ++i) {
        const _VideoPacket &record = m_records[size_t(i)];
        m_frame.append(record.payload, record.length);
    }
    m_frameType = m_type;
    m_inProgress = false;
    return Complete;
}
