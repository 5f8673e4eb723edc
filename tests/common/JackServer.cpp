#include "JackServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QThread>

#include <jack/jack.h>

#include <csignal>


namespace {
// JACK keeps every server in a machine-wide table of a few entries and frees an entry only when a
// server of the same name starts again after its owner died. Servers named after the test process
// would leave a dead entry behind for every test that is killed, until no server can start at all
// ("Too many servers already active"). Test servers therefore take their names from this small
// pool: a name whose server answers is skipped (a second jackd of a running name may not refuse
// in time, and the readiness probe would then reach the other fixture's server), and a name whose
// server died is taken over, which frees its entry.
constexpr int kNamePool = 6;
//
// A name also stays with its server object while the server is down: a test that stops its
// server and starts it again (to see the client follow it) would otherwise find its name taken by
// another test's server in between, and its client would follow that one.

QString poolName(int slot)
{
    return QStringLiteral("tallowmere-test-%1").arg(slot);
}

enum class Probe { Answers, Refuses, Hangs };

// Whether a JACK server of that name takes clients now. A server that is frozen (a test stops
// its own with SIGSTOP) or wedged keeps a connecting client waiting for ever, and the caller
// holds the machine-wide start lock: every JACK test on the machine would wait with it. So the
// question goes to a process of its own that is given up after a few seconds (a client thread of
// ours stuck inside libjack would keep its lock, and every later question would hang behind it).
Probe probe(const QString &name)
{
    QProcess check;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));
    check.setProcessEnvironment(environment);
    check.setStandardErrorFile(QProcess::nullDevice());
    check.start(QStringLiteral("jack_wait"), {QStringLiteral("-c"), QStringLiteral("-s"), name});
    if (!check.waitForFinished(5000)) {
        check.kill();
        check.waitForFinished(1000);
        return Probe::Hangs;
    }
    return check.readAllStandardOutput().trimmed() == "running" ? Probe::Answers : Probe::Refuses;
}
}

JackServer::JackServer(const QString &name)
    : m_name(name)
    , m_pooled(name.isEmpty())
{
    // jackd's output goes to a file, never a pipe: a loaded server prints a line per late cycle,
    // and with the test's thread inside a libjack call that waits for this very server (a client
    // opening), a pipe nobody reads fills up, jackd blocks writing to it and answers nobody.
    m_log.open();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_log.fileName(), QIODevice::Append);
}

JackServer::~JackServer()
{
    stop();
}

bool JackServer::claim(const QString &name, int waitMs)
{
    if (m_claim && m_claimedName == name)
        return true;
    m_claim.reset();
    auto claim = std::make_unique<QLockFile>(QStringLiteral("/tmp/tallowmere-jack-name-%1.lock").arg(name));
    // Never stale by age; the lock of a test process that died is taken over.
    claim->setStaleLockTime(0);
    if (!claim->tryLock(waitMs))
        return false;
    m_claim = std::move(claim);
    m_claimedName = name;
    return true;
}

bool JackServer::start(int captureChannels, int playbackChannels)
{
    m_captureChannels = captureChannels;
    m_playbackChannels = playbackChannels;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    m_process.setProcessEnvironment(environment);

    // Servers are started one at a time across every test process on the machine: two jackd
    // started together under one name can both come up, and the fixtures then share a server.
    QLockFile starting(QStringLiteral("/tmp/tallowmere-jack-servers.lock"));
    starting.setStaleLockTime(0);
    if (!starting.tryLock(180000))
        return false;

    // Tests running side by side wait for a free place rather than fail.
    QDeadlineTimer deadline(60000);
    int slot = 0;
    while (!deadline.hasExpired()) {
        if (m_pooled) {
            m_name = poolName(slot);
            // A server of this name already answering would take our readiness probe below, and
            // two fixtures would share one server: move on before starting a second jackd. A
            // name whose server hangs is taken too, and so is one another fixture holds.
            if (!claim(m_name, 0) || probe(m_name) != Probe::Refuses) {
                if (++slot >= kNamePool) {
                    slot = 0;
                    QThread::msleep(500);
                }
                continue;
            }
        }
        if (!m_pooled && !claim(m_name, 60000))
            return false;
        // A generous client time-out: on a loaded machine (sanitizers, parallel tests) a client
        // that is late for a cycle must not be thrown off the server.
        m_process.start(QStringLiteral("jackd"),
                        {QStringLiteral("-n"), m_name, QStringLiteral("-t"), QStringLiteral("10000"),
                         QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                         QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("128"),
                         QStringLiteral("-C"), QString::number(captureChannels),
                         QStringLiteral("-P"), QString::number(playbackChannels)});
        if (!m_process.waitForStarted(5000))
            return false;

        // "server `x' already active" (the name is taken) or "Too many servers already active".
        // A jackd refused so can stay up after saying it (seen while the name's last server, of
        // a test killed at its time-out, was still being torn down): it is not waited for.
        auto refused = [this] { return output().contains("already active"); };
        QDeadlineTimer ready(10000);
        while (!ready.hasExpired() && m_process.state() == QProcess::Running && !refused()) {
            if (probe(m_name) == Probe::Answers)
                return true;
            QThread::msleep(50);
        }
        if (!refused()) {
            if (m_process.state() == QProcess::Running)
                return false; // up, but no client can connect
            m_process.waitForFinished(1000);
            if (!refused())
                return false;
        }
        if (m_process.state() == QProcess::Running) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        m_outputFrom = m_log.size();
        if (m_pooled && ++slot < kNamePool)
            continue;
        slot = 0;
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

void JackServer::signal(int signalNumber)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), signalNumber);
    if (signalNumber == SIGSTOP || signalNumber == SIGCONT)
        return;
    if (!m_process.waitForFinished(10000))
        stop();
}

bool JackServer::startAgain()
{
    stop();
    const bool pooled = m_pooled;
    m_pooled = false;
    const bool started = start(m_captureChannels, m_playbackChannels);
    m_pooled = pooled;
    return started;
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
    QFile log(m_log.fileName());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_outputFrom))
        return QByteArray();
    return log.readAll();
}

int JackServer::xruns(const QByteArray &output)
{
    return QString::fromLocal8Bit(output).count(QStringLiteral("Process XRun"));
}

int JackServer::lateClients(const QByteArray &output)
{
    return QString::fromLocal8Bit(output).count(QStringLiteral("was not finished"));
}
