/*
 * Converts peer addresses between text, Qt and socket forms and compares them. Address bytes are
 * kept in network order and the port in host order, whichever factory built the endpoint, so equal
 * peers compare byte for byte. Each factory starts from an empty endpoint and returns it unchanged
 * when it refuses the input, so family 0 is the one sign of failure.
 */
#include "PeerEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {
// The first twelve bytes of an IPv4-mapped IPv6 address; the IPv4 address is the four bytes after
// them.
const quint8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

PeerEndpoint PeerEndpoint::fromText(const QString &address, int port)
{
    if (address.trimmed().isEmpty())
        return PeerEndpoint();
    QHostAddress host;
    if (!host.setAddress(address.trimmed()))
        return PeerEndpoint();
    return fromHostAddress(host, port);
}

PeerEndpoint PeerEndpoint::fromHostAddress(const QHostAddress &address, int port)
{
    PeerEndpoint endpoint;
    // Tested before the narrowing to 16 bits below, which would turn 65536 into port 0. Port 0
    // itself is accepted.
    if (port < 0 || port > 65535)
        return endpoint;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also unwraps IPv4-mapped IPv6
    if (isV4) {
        endpoint.m_family = 4;
        // Most significant byte first, as fromSockaddr() stores it: 0x01020304 becomes 1, 2, 3, 4.
        endpoint.m_address[0] = quint8(v4 >> 24);
        endpoint.m_address[1] = quint8(v4 >> 16);
        endpoint.m_address[2] = quint8(v4 >> 8);
        endpoint.m_address[3] = quint8(v4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        endpoint.m_family = 6;
        std::memcpy(endpoint.m_address, v6.c, 16);
    } else {
        return endpoint;
    }
    endpoint.m_port = quint16(port);
    return endpoint;
}

PeerEndpoint PeerEndpoint::fromSockaddr(const sockaddr *address, unsigned length)
{
    PeerEndpoint endpoint;
    if (!address)
        return endpoint;
    // The length must cover the family's whole structure before its fields are read; a shorter
    // one, or another family, leaves the endpoint invalid.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        endpoint.m_family = 4;
        // Already in network order, so the bytes are copied as they are; only the port is swapped.
        std::memcpy(endpoint.m_address, &in->sin_addr, 4);
        endpoint.m_port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        const auto *bytes = reinterpret_cast<const quint8 *>(&in6->sin6_addr);
        if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            endpoint.m_family = 4;
            std::memcpy(endpoint.m_address, bytes + 12, 4);
        } else {
            endpoint.m_family = 6;
            std::memcpy(endpoint.m_address, bytes, 16);
        }
        endpoint.m_port = ntohs(in6->sin6_port);
    }
    return endpoint;
}

QHostAddress PeerEndpoint::hostAddress() const
{
    if (m_family == 4) {
        return QHostAddress(quint32(m_address[0]) << 24 | quint32(m_address[1]) << 16
                            | quint32(m_address[2]) << 8 | quint32(m_address[3]));
    }
    if (m_family == 6)
        return QHostAddress(m_address);
    return QHostAddress();
}

QString PeerEndpoint::addressText() const
{
    return isValid() ? hostAddress().toString() : QString();
}

unsigned PeerEndpoint::toSockaddr(sockaddr_storage *storage) const
{
    // Clears the fields not set below, such as the IPv6 flow label and scope id.
    std::memset(storage, 0, sizeof *storage);
    if (m_family == 4) {
        auto *in = reinterpret_cast<sockaddr_in *>(storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(m_port);
        std::memcpy(&in->sin_addr, m_address, 4);
        return sizeof(sockaddr_in);
    }
    if (m_family == 6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(m_port);
        std::memcpy(&in6->sin6_addr, m_address, 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

bool PeerEndpoint::sameHost(const PeerEndpoint &other) const
{
    // Testing one side is enough, since equal families then make the other valid too.
    if (!isValid() || m_family != other.m_family)
        return false;
    return std::memcmp(m_address, other.m_address, m_family == 4 ? 4 : 16) == 0;
}

bool PeerEndpoint::operator==(const PeerEndpoint &other) const
{
    // sameHost() refuses invalid endpoints, so without this case a default endpoint would differ
    // from itself.
    if (!isValid() && !other.isValid())
        return true;
    return sameHost(other) && m_port == other.m_port;
}
