/*
 * Converts control packets to and from bytes at fixed offsets: type at 0, reserved at 4, timestamp
 * at 8. pong() leaves the timestamp alone, so the pinging side can subtract it from its own clock.
 */
#include "ControlPacket.h"

#include <QtEndian>

#include <cstring>

ControlPacket ControlPacket::ping(qint64 nowMilliseconds)
{
    ControlPacket packet;
    packet.type = ControlPing;
    packet.timestamp = nowMilliseconds;
    return packet;
}

bool ControlPacket::parse(const char *data, int length, ControlPacket *packet)
{
    if (!data || !packet || length < kSize)
        return false;
    packet->type = qFromLittleEndian<quint32>(data);
    packet->reserved = qFromLittleEndian<quint32>(data + 4);
    packet->timestamp = qFromLittleEndian<qint64>(data + 8);
    return true;
}

void ControlPacket::toDatagram(char *datagram) const
{
    // Callers may pass an uninitialised buffer of kDatagramSize bytes; clearing it first keeps
    // stray memory out of the padding.
    std::memset(datagram, 0, kDatagramSize);
    qToLittleEndian<quint32>(type, datagram);
    qToLittleEndian<quint32>(reserved, datagram + 4);
    qToLittleEndian<qint64>(timestamp, datagram + 8);
}

ControlPacket ControlPacket::pong() const
{
    ControlPacket answer = *this;
    answer.type = ControlPong;
    return answer;
}
