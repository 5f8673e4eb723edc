/*
 * Converts between encoded video frames and fixed-size datagrams. On the sending side fragment()
 * sizes the frame, fills one record per index and serialises it; on the receiving side
 * fromDatagram() rebuilds a record, which has to pass isValid() before its fields are used as
 * subscripts or lengths.
 */
#include "VideoPacket.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

_VideoPacket _VideoPacket::fromDatagram(const char *data, int length)
{
    // Zero-filling covers whatever did not arrive, so a null or empty datagram reads as type 0, a
    // keep-alive.
    char record[kSize] = {};
    if (data && length > 0)
        std::memcpy(record, data, size_t(std::min(length, kSize)));
    _VideoPacket packet;
    packet.index = qFromLittleEndian<qint32>(record);
    packet.type = qFromLittleEndian<qint32>(record + 4);
    packet.count = qFromLittleEndian<qint32>(record + 8);
    packet.length = qFromLittleEndian<qint32>(record + 12);
    std::memcpy(packet.payload, record + kHeaderSize, kPayloadSize);
    return packet;
}

void _VideoPacket::toDatagram(char *datagram) const
{
    qToLittleEndian<qint32>(index, datagram);
    qToLittleEndian<qint32>(type, datagram + 4);
    qToLittleEndian<qint32>(count, datagram + 8);
    qToLittleEndian<qint32>(length, datagram + 12);
    std::memcpy(datagram + kHeaderSize, payload, kPayloadSize);
}

bool _VideoPacket::isValid(int maxCount) const
{
    // The type is not checked here. The bound on length keeps a later copy inside payload.
    return count >= 1 && count <= maxCount && index >= 0 && index < count && length >= 0
        && length <= kPayloadSize;
}

int _VideoPacket::fragmentCount(int encodedLength)
{
    if (encodedLength <= 0)
        return 0;
    // For example, 3000 bytes give 3000 / 1484 = 2.02, hence 3 fragments.
    return int(std::ceil(float(encodedLength) / float(kPayloadSize)));
}

bool _VideoPacket::makeFragment(const char *encoded, int encodedLength, int index, int count,
                                VideoCodecType type, _VideoPacket *packet)
{
    // Computed in 64 bits so that a large index cannot overflow the product.
    const qint64 offset = qint64(index) * kPayloadSize;
    if (!encoded || !packet || index < 0 || offset >= encodedLength)
        return false;
    // Only the last fragment can be short: at 3000 bytes, index 2 starts at 2968 and carries 32.
    const int length = int(std::min<qint64>(kPayloadSize, encodedLength - offset));
    *packet = _VideoPacket();
    packet->index = index;
    packet->type = type;
    packet->count = count;
    packet->length = length;
    std::memcpy(packet->payload, encoded + offset, size_t(length));
    return true;
}

QVector<QByteArray> _VideoPacket::fragment(const QByteArray &encoded, VideoCodecType type)
{
    QVector<QByteArray> datagrams;
    const int count = fragmentCount(encoded.size());
    _VideoPacket packet;
    for (int i = 0; i < count; ++i) {
        if (!makeFragment(encoded.constData(), encoded.size(), i, count, type, &packet))
            break;
        QByteArray datagram(kSize, '\0');
        packet.toDatagram(datagram.data());
        datagrams.append(datagram);
    }
    return datagrams;
}
