#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// What a video datagram carries.
enum VideoCodecType : qint32 { VideoKeepAlive = 0, VideoJpeg = 1, VideoH264 = 2 };

// One video datagram: a fragment of an encoded frame. Always 1500 bytes on the wire: four
// little-endian 32-bit fields (fragment index, codec type, fragment count, payload length), then
// the payload, zero after its length. A keep-alive is 1500 zero bytes.
struct _VideoPacket
{
    static constexpr int kSize = 1500;
    static constexpr int kHeaderSize = 16;
    static constexpr int kPayloadSize = kSize - kHeaderSize; // 1484

    qint32 index = 0;
    qint32 type = VideoKeepAlive;
    qint32 count = 0;
    qint32 length = 0;
    char payload[kPayloadSize] = {};

    // Copies at most 1500 received bytes into a zero-filled record and reads its fields; shorter
    // datagrams read as if zero-padded.
    static _VideoPacket fromDatagram(const char *data, int length);
    // Writes the 1500-byte datagram.
    void toDatagram(char *datagram) const;

    bool isKeepAlive() const { return type == VideoKeepAlive; }
    // Fields within bounds for a receiver that accepts at most maxCount fragments per frame.
    bool isValid(int maxCount) const;

    // Fragments of an encoded frame of the given length: ceil(length / 1484), in single precision
    // as every client computes it; 0 for an empty encoding.
    static int fragmentCount(int encodedLength);
    // The whole frame as datagrams, 1500 bytes each; none for an empty encoding.
    static QVector<QByteArray> fragment(const QByteArray &encoded, VideoCodecType type);
    // Fills one fragment record: bytes index * 1484 onward of the encoded frame.
    static bool makeFragment(const char *encoded, int encodedLength, int index, int count,
                             VideoCodecType type, _VideoPacket *packet);
};
