#include "CoturnServer.h"

#include "stun/StunMessage.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QThread>
#include <QUdpSocket>

CoturnServer::~CoturnServer()
{
    stop();
}

bool CoturnServer::answers(const QString &address, int port, int timeoutMs)
{
    QUdpSocket socket;
    std::uint8_t id[STUN_TRANSACTION_ID_SIZE];
    QRandomGenerator::global()->generate(id, id + sizeof id);
    std::uint8_t request[STUN_HEADER_SIZE];
    stun_msg_hdr_init(request, STUN_BINDING_REQUEST, id);
    socket.writeDatagram(reinterpret_cast<const char *>(request), sizeof request,
                         QHostAddress(address), quint16(port));
    if (!socket.waitForReadyRead(timeoutMs))
        return false;
    char reply[2048];
    const qint64 n = socket.readDatagram(reply, sizeof reply);
    const stun_msg msg{reinterpret_cast<const std::uint8_t *>(reply), n > 0 ? size_t(n) : 0};
    return stun_msg_has_header(msg) && stun_msg_type(msg) == STUN_BINDING_RESPONSE;
}

bool CoturnServer::start(const QString &address, int port, const QStringList &commandPrefix)
{
    // A free port is found by binding it and letting it go, and another process may take it
    // before coturn binds it; coturn then retries its bind without end and never answers. Such a
    // start is given up after a while and tried again on another port. A port the caller chose
    // gets the whole wait.
    const int tries = port == 0 ? 3 : 1;
    const int waitMs = port == 0 ? 10000 : 30000; // a loaded machine can take long to bring coturn up
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (launch(address, port, commandPrefix, waitMs))
            return true;
        stop();
    }
    return false;
}

bool CoturnServer::launch(const QString &address, int port, const QStringList &commandPrefix, int waitMs)
{
    stop();
    m_address = address;
    m_port = port;
    if (m_port == 0) {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(address), 0))
            return false;
        m_port = probe.localPort();
    }
    const QStringList arguments{
        QStringLiteral("-n"), QStringLiteral("--stun-only"), QStringLiteral("-L"), address,
        QStringLiteral("-p"), QString::number(m_port), QStringLiteral("--no-cli"),
        QStringLiteral("--no-tls"), QStringLiteral("--no-dtls"), QStringLiteral("--log-file"),
        QStringLiteral("stdout"), QStringLiteral("--simple-log"), QStringLiteral("--pidfile"),
        m_dir.filePath(QStringLiteral("turnserver.pid"))};
    QStringList command = commandPrefix;
    command << QStringLiteral("turnserver") << arguments;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("turnserver.log")), QIODevice::Append);
    m_process.start(command.first(), command.mid(1));
    if (!m_process.waitForStarted(5000))
        return false;

    // Asked from the calling thread: with a prefix that moves the server into another network,
    // the caller must be in that network too.
    QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running)
            return false;
        if (answers(address, m_port, 200))
            return true;
    }
    return false;
}

void CoturnServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

QString CoturnServer::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("turnserver.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}
