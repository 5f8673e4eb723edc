#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

struct sockaddr;
struct sockaddr_storage;

// An IPv4 or IPv6 address with a UDP port, held by value so that the audio callback can compare
// and copy senders without allocating. An IPv4-mapped IPv6 address is kept as plain IPv4, so a
// peer is the same whichever way the system reports it.
class PeerEndpoint
{
public:
    PeerEndpoint() = default;

    // Parses a literal address (no name lookup). Empty or unparsable text gives an invalid
    // endpoint, which matches nothing and cannot be sent to.
    static PeerEndpoint fromText(const QString &address, int port);
    static PeerEndpoint fromHostAddress(const QHostAddress &address, int port);
    static PeerEndpoint fromSockaddr(const sockaddr *address, unsigned length);

    bool isValid() const { return m_family != 0; }
    bool isIPv4() const { return m_family == 4; }
    quint16 port() const { return m_port; }
    QHostAddress hostAddress() const;
    QString addressText() const;
    // Fills a socket address for sendto(); returns its length, or 0 for an invalid endpoint.
    unsigned toSockaddr(sockaddr_storage *storage) const;

    // Same address, ports aside.
    bool sameHost(const PeerEndpoint &other) const;
    bool operator==(const PeerEndpoint &other) const;
    bool operator!=(const PeerEndpoint &other) const { return !(*this == other); }

private:
    quint8 m_family = 0; // 0 none, 4 IPv4, 6 IPv6
    quint8 m_address[16] = {};
    quint16 m_port = 0;
};
