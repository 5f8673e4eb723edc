/*
 * Runs a child process and exchanges JSON objects with it, one per line. Output is parsed as it
 * arrives and appended to a list that is never shortened, so a position in that list stays valid
 * and serves as a bookmark. Callers take a mark, send a command and wait for a matching line from
 * that mark on. The waits run the event loop, which is what lets new output be read. Stopping asks
 * the process to quit and kills it only after a time-out.
 */
#include "LineProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

LineProcess::LineProcess()
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
}

LineProcess::~LineProcess()
{
    stop();
}

bool LineProcess::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
                        const QString &stderrFile)
{
    m_process.setProcessEnvironment(env);
    m_process.setStandardErrorFile(stderrFile);
    m_stderrFile = stderrFile;
    m_process.start(program, arguments);
    return m_process.waitForStarted(10000);
}

void LineProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The process is asked to quit first so that it can end with its own exit code, which the
    // later verdict depends on.
    send({{QStringLiteral("cmd"), QStringLiteral("quit")}});
    if (!m_process.waitForFinished(15000)) {
        m_killed = true;
        // Where it hangs, for the failure message.
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        // The stacks are taken before the kill, since gdb can attach only while the process is
        // alive. If gdb is missing or too slow, m_hang stays empty and the kill goes ahead.
        gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(m_process.processId()),
                                          QStringLiteral("-batch"), QStringLiteral("-ex"),
                                          QStringLiteral("thread apply all bt 12")});
        if (gdb.waitForFinished(30000))
            m_hang = QString::fromLocal8Bit(gdb.readAll());
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool LineProcess::finishedCleanly() const
{
    return !m_killed && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString LineProcess::exitText() const
{
    return QStringLiteral("%1, status %2, code %3%4")
        .arg(m_killed ? QStringLiteral("killed after the quit time-out") : QStringLiteral("ended"))
        .arg(int(m_process.exitStatus())).arg(m_process.exitCode())
        .arg(m_hang.isEmpty() ? QString() : QStringLiteral("\n") + m_hang);
}

QString LineProcess::stderrText() const
{
    if (m_stderrFile.isEmpty())
        return QString();
    QFile file(m_stderrFile);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

QString LineProcess::fault(const QString &alsoPrinted) const
{
    const QString errors = stderrText() + alsoPrinted;
    // Sanitizer output is looked for before the exit status, because such a report usually
    // explains a bad exit and says more than the code alone.
    if (errors.contains(QStringLiteral("Sanitizer")) || errors.contains(QStringLiteral("runtime error")))
        return errors.right(4000);
    if (!finishedCleanly())
        return exitText().right(12000) + QStringLiteral("\n") + errors.right(2000);
    return QString();
}

int LineProcess::indexOf(const QString &name, int from, const QString &message) const
{
    for (int i = from; i < m_lines.size(); ++i) {
        const QJsonObject &line = m_lines.at(i);
        // A null message accepts any event of that name, while an empty but non-null one accepts
        // only an event whose message is empty or absent.
        if (line.value(QStringLiteral("event")).toString() == name
            && (message.isNull() || line.value(QStringLiteral("message")).toString() == message))
            return i;
    }
    return -1;
}

void LineProcess::send(const QJsonObject &command)
{
    // The compact form has no line breaks of its own, so the added newline is the only one and
    // ends the command.
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_process.waitForBytesWritten(1000);
}

QJsonObject LineProcess::waitFor(int from, int timeoutMs, const std::function<bool(const QJsonObject &)> &test)
{
    QElapsedTimer clock;
    clock.start();
    // Lines collected before the call are tested first, then new ones as they come, each once. A
    // process that has ended stops the wait early instead of using up the time-out.
    int next = from;
    forever {
        for (; next < m_lines.size(); ++next) {
            if (!test || test(m_lines.at(next)))
                return m_lines.at(next);
        }
        if (clock.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
            return QJsonObject();
        QTest::qWait(10);
    }
}

QJsonObject LineProcess::waitForEvent(const QString &name, int from, int timeoutMs,
                                      const std::function<bool(const QJsonObject &)> &test)
{
    return waitFor(from, timeoutMs, [&](const QJsonObject &line) {
        return line.value(QStringLiteral("event")).toString() == name && (!test || test(line));
    });
}

QJsonObject LineProcess::request(const QJsonObject &command, int timeoutMs)
{
    // Marked before sending, so a quick answer is not missed. No test is given, so the next line
    // of any kind is returned.
    const int from = mark();
    send(command);
    return waitFor(from, timeoutMs);
}

void LineProcess::read()
{
    // An unfinished line stays in the process's buffer until its end arrives.
    while (m_process.canReadLine()) {
        const QJsonObject line = QJsonDocument::fromJson(m_process.readLine().trimmed()).object();
        // Text that is not a JSON object parses to an empty one and is dropped, so positions count
        // objects, not printed lines.
        if (!line.isEmpty())
            m_lines.append(line);
    }
}
