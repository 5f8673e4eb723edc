#pragma once

#include "TiedProcess.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// A child process that speaks JSON lines: commands in on its standard input, one object per line
// out on its standard output, which is collected as it arrives. Used by the end-to-end session
// test and the mouth-to-ear benchmark to drive client processes and JACK probes.
class LineProcess
{
public:
    LineProcess();
    ~LineProcess();

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
               const QString &stderrFile);
    // Sends {"cmd": "quit"} and waits; kills the process if it does not end.
    void stop();

    qint64 processId() const { return m_process.processId(); }
    bool finishedCleanly() const;
    QString exitText() const;
    QString stderrText() const;
    // After stop(): empty when the process ended by itself with code 0 and no sanitizer report is
    // in what it printed (nor in alsoPrinted, the output of its helper processes); otherwise the
    // report, or how it ended.
    QString fault(const QString &alsoPrinted = QString()) const;

    int mark() const { return m_lines.size(); }
    // Where the first event of that name since from is (with that message, when given); -1 if none.
    int indexOf(const QString &name, int from, const QString &message = QString()) const;

    void send(const QJsonObject &command);
    // The first line since from that satisfies the test, waited for; empty on time-out.
    QJsonObject waitFor(int from, int timeoutMs, const std::function<bool(const QJsonObject &)> &test = nullptr);
    QJsonObject waitForEvent(const QString &name, int from, int timeoutMs,
                             const std::function<bool(const QJsonObject &)> &test = nullptr);
    // Sends a command and returns the next line.
    QJsonObject request(const QJsonObject &command, int timeoutMs = 10000);
    const QList<QJsonObject> &lines() const { return m_lines; }

private:
    void read();

    TiedProcess m_process;
    bool m_killed = false;
    QString m_hang;
    QString m_stderrFile;
    QList<QJsonObject> m_lines;
};
