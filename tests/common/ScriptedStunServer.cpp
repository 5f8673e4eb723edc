/*
 * Binds a UDP socket and answers each datagram with whatever the script returns for it, be it
 * none, one or several. The two static helpers build attributes and replies for scripts to return.
 */
#include "ScriptedStunServer.h"

#include "stun/StunMessage.h"

#include <QNetworkDatagram>

ScriptedStunServer::ScriptedStunServer(Script script, const QHostAddress &address)
    : m_script(std::move(script))
{
    // Port 0 lets the system pick a free port, which port() then reports.
    m_socket.bind(address, 0);
    connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
        // All waiting datagrams are drained, since one readyRead may stand for several.
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram request = m_socket.receiveDatagram();
            for (const QByteArray &answer : m_script(request.data(), m_requests++))
                m_socket.writeDatagram(answer, request.senderAddress(), quint16(request.senderPort()));
        }
    });
}

QByteArray ScriptedStunServer::xorMappedAddress(const char *address, int port)
{
    // Address and port are XORed with the magic cookie, the port with its upper 16 bits: 0x1234 ^
    // 0x2112 = 0x3326. The shifts below write both in network byte order.
    const quint32 v4 = QHostAddress(QString::fromLatin1(address)).toIPv4Address() ^ STUN_MAGIC_COOKIE;
    const quint16 p = quint16(port ^ (STUN_MAGIC_COOKIE >> 16));
    QByteArray a = QByteArray::fromHex("002000080001");
    a += char(p >> 8);
    a += char(p);
    for (int shift = 24; shift >= 0; shift -= 8)
        a += char(v4 >> shift);
    return a;
}

QByteArray ScriptedStunServer::reply(const QByteArray &request, quint16 type,
                                     const QByteArray &attributes, int extraLength)
{
    QByteArray r(20, '\0');
    QByteArray id = request.mid(8, 12);
    // Brings a short request's ID up to the 12 bytes that the header function reads.
    id.resize(12);
    stun_msg_hdr_init(reinterpret_cast<std::uint8_t *>(r.data()), type,
                      reinterpret_cast<const std::uint8_t *>(id.constData()));
    // The length field leaves out the 20 header bytes: a 12-byte attribute with extraLength 4 is
    // announced as 16.
    const int length = attributes.size() + extraLength;
    r[2] = char(length >> 8);
    r[3] = char(length);
    return r + attributes;
}
