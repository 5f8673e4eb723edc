#pragma once

#include <QtGlobal>

// What the first field of a control datagram says.
enum ControlPacketType : quint32 { ControlPing = 1, ControlPong = 2 };

// The 16-byte packet that two clients exchange on their control sockets to measure the round
// trip: type, a reserved word and the pinging client's clock in milliseconds since the epoch, all
// little-endian. It always travels at the start of a 1500-byte datagram whose remaining bytes are
// zero; a receiver reads only the first 16 bytes.
struct ControlPacket
{
    static constexpr int kSize = 16;
    static constexpr int kDatagramSize = 1500;

    quint32 type = 0;
    quint32 reserved = 0;
    qint64 timestamp = 0;

    static ControlPacket ping(qint64 nowMilliseconds);

    // Reads the first 16 bytes; false (and nothing read) when fewer arrived.
    static bool parse(const char *data, int length, ControlPacket *packet);
    // Writes the packet into the first 16 bytes of a 1500-byte buffer and zeroes the rest.
    void toDatagram(char *datagram) const;

    // A ping is a packet with the bit of value 1 set; otherwise a pong has the bit of value 2.
    // Any other type means nothing.
    bool isPing() const { return (type & ControlPing) != 0; }
    bool isPong() const { return !isPing() && (type & ControlPong) != 0; }
    // The answer to a ping: the same packet with the type replaced.
    ControlPacket pong() const;
};
