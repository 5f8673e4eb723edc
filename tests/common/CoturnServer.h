#pragma once

#include "TiedProcess.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real STUN server for tests: coturn in STUN-only mode, listening on one address (loopback by
// default) on a free UDP port, without configuration file, database or TLS. A command prefix runs
// it elsewhere, for example inside a network namespace ("ip", "netns", "exec", NAME).
class CoturnServer
{
public:
    CoturnServer() = default;
    ~CoturnServer();

    // Starts the server and waits until it answers a Binding Request (at most a few seconds).
    // port 0 picks a free one (only meaningful without a prefix).
    bool start(const QString &address = QStringLiteral("127.0.0.1"), int port = 0,
               const QStringList &commandPrefix = QStringList());
    void stop();

    QString address() const { return m_address; }
    int port() const { return m_port; }
    QString log() const;

    // One Binding Request from a fresh socket; true when a Binding Response came back.
    static bool answers(const QString &address, int port, int timeoutMs);

private:
    bool launch(const QString &address, int port, const QStringList &commandPrefix, int waitMs);
    TiedProcess m_process;
    QTemporaryDir m_dir;
    QString m_address;
    int m_port = 0;
};
