#include "JackServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <jack/jack.h>

#include <atomic>

namespace {
std::atomic<int> s_counter{0};
}

JackServer::JackServer(const QString &name)
    : m_name(name)
{
    if (m_name.isEmpty()) {
        m_name = QStringLiteral("tm-%1-%2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(s_counter.fetch_add(1));
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

JackServer::~JackServer()
{
    stop();
}

bool JackServer::start(int captureChannels, int playbackChannels)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    m_process.setProcessEnvironment(environment);
    // A generous client time-out: on a loaded machine (sanitizers, parallel tests) a client that
    // is late for a cycle must not be thrown off the server.
    const QStringList arguments{QStringLiteral("-n"), m_name, QStringLiteral("-t"), QStringLiteral("10000"),
                                QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                                QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("128"),
                                QStringLiteral("-C"), QString::number(captureChannels),
                                QStringLiteral("-P"), QString::number(playbackChannels)};

    const QByteArray server = m_name.toUtf8();
    // JACK allows only a few servers per machine at once ("Too many servers already active");
    // tests running side by side wait for a free place rather than fail.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        m_process.start(QStringLiteral("jackd"), arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        QDeadlineTimer ready(10000);
        while (!ready.hasExpired() && m_process.state() == QProcess::Running) {
            jack_status_t status;
            jack_client_t *client = jack_client_open(
                "tm-probe", jack_options_t(JackNoStartServer | JackServerName), &status, server.constData());
            if (client) {
                jack_client_close(client);
                return true;
            }
            QThread::msleep(50);
        }
        if (m_process.state() == QProcess::Running)
            return false; // up, but no client can connect
        m_process.waitForFinished(1000);
        m_output += m_process.readAll();
        if (!m_output.contains("Too many servers"))
            return false;
        m_output.clear();
        QThread::msleep(500);
    }
    return false;
}

void JackServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool JackServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

void JackServer::makeDefault() const
{
    qputenv("JACK_DEFAULT_SERVER", m_name.toUtf8());
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");
}

QByteArray JackServer::output() const
{
    m_output += const_cast<QProcess &>(m_process).readAll();
    return m_output;
}
