/*
 * Runs the `ip` tool to make a network namespace named after the test's process id, and moves the
 * calling thread into it and back with setns(). Each command goes through runCommand(); run() puts
 * the `ip netns exec` prefix in front, so it reaches the namespace whether or not enter() was
 * called. create() has to succeed before enter(), which opens the entry `ip` leaves under
 * /var/run/netns. The destructor brings the thread home and then deletes the namespace.
 */
#include "NetworkNamespace.h"

#include <QCoreApplication>
#include <QProcess>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

bool runCommand(const QStringList &command, QString *output)
{
    QProcess process;
    // Standard error is merged in, so the tool's own complaint ends up in output and create() can
    // quote it as the reason.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted(5000) || !process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(1000);
        if (output)
            *output = QStringLiteral("%1 did not run").arg(command.join(' '));
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

NetworkNamespace::NetworkNamespace()
    : m_name(QStringLiteral("tallowmere-test-%1").arg(QCoreApplication::applicationPid()))
{
}

NetworkNamespace::~NetworkNamespace()
{
    // The thread goes home first, so that `ip netns del` is run from outside the namespace it
    // removes.
    leave();
    if (m_created)
        runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), m_name}, nullptr);
}

bool NetworkNamespace::create(QString *why)
{
    QString output;
    // A namespace left behind by an earlier run of the same process id goes first.
    runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("del"), m_name}, nullptr);
    if (!runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), m_name}, &output)) {
        if (why)
            *why = QStringLiteral("ip netns add is not permitted here: %1").arg(output.trimmed());
        return false;
    }
    // Set before loopback is brought up, so that the destructor also deletes a namespace whose
    // setup stopped halfway.
    m_created = true;
    if (!run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
              QStringLiteral("up")}, &output)) {
        if (why)
            *why = QStringLiteral("cannot bring up loopback in the namespace: %1").arg(output.trimmed());
        return false;
    }
    return true;
}

QStringList NetworkNamespace::execPrefix() const
{
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_name};
}

bool NetworkNamespace::run(const QStringList &command, QString *output) const
{
    return runCommand(execPrefix() + command, output);
}

bool NetworkNamespace::enter()
{
    // Already inside: opening the current namespace again would record the test's namespace as
    // home and lose the way back.
    if (m_home >= 0)
        return true;
    // setns() moves just the calling thread, so home is read from thread-self and not from the
    // whole process.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QByteArray("/var/run/netns/" + m_name.toLocal8Bit()).constData(),
                              O_RDONLY | O_CLOEXEC);
    const bool ok = home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
    if (!ok) {
        if (home >= 0)
            ::close(home);
        return false;
    }
    m_home = home;
    return true;
}

void NetworkNamespace::leave()
{
    if (m_home < 0)
        return;
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
    m_home = -1;
}
