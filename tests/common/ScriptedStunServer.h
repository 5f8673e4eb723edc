#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

#include <functional>

// A STUN responder that says what a test scripts, for the replies a real server never sends
// (foreign transaction IDs, error responses, lying length fields, missing replies). It answers on
// the calling thread's event loop: given a request and its number (0, 1, 2, ... in arrival
// order), the script returns the datagrams to send back to its sender.
class ScriptedStunServer : public QObject
{
public:
    using Script = std::function<QList<QByteArray>(const QByteArray &request, int number)>;

    explicit ScriptedStunServer(Script script,
                                const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));

    int port() const { return m_socket.localPort(); }
    int requests() const { return m_requests; }

    // An XOR-MAPPED-ADDRESS attribute for an IPv4 address and port.
    static QByteArray xorMappedAddress(const char *address, int port);
    // A reply to the request (same transaction ID) with the given type and attributes;
    // extraLength is added to the length field without bytes behind it.
    static QByteArray reply(const QByteArray &request, quint16 type, const QByteArray &attributes,
                            int extraLength = 0);

private:
    QUdpSocket m_socket;
    Script m_script;
    int m_requests = 0;
};
