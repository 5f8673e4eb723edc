#include "VideoFrameAssembler.h"

VideoFrameAssembler::Result VideoFrameAssembler::add(const char *datagram, int length)
{
    const _VideoPacket packet = _VideoPacket::fromDatagram(datagram, length);
    if (packet.isKeepAlive())
        return KeepAlive;
    if (!packet.isValid(kMaxFragments))
        return Dropped;

    if (int(m_records.size()) < packet.count)
        m_records.resize(size_t(packet.count));
    m_records[size_t(packet.index)] = packet;
    if (packet.index != packet.count - 1)
        return Stored;

    m_frame.clear();
    m_frame.reserve(packet.count * _VideoPacket::kPayloadSize);
    for (int i = 0; i < packet.count; ++i) {
        const _VideoPacket &record = m_records[size_t(i)];
        // Records are validated when stored; one never filled is all zeros and adds nothing.
        m_frame.append(record.payload, record.length);
    }
    m_frameType = packet.type;
    return Complete;
}
