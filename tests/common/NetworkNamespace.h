#pragma once

#include <QString>
#include <QStringList>

// A network namespace that a test creates for itself, so that traffic such as UPnP discovery
// multicast never leaves it. Only loopback exists inside until the test adds interfaces.
//
// enter() moves the calling thread (and the sockets it creates from then on) into the namespace;
// leave() moves it back. Processes go in with exec(), which prefixes a command line.
class NetworkNamespace
{
public:
    NetworkNamespace();
    ~NetworkNamespace();

    // False, with the reason, when namespaces cannot be made here (no root, no ip tool, ...).
    bool create(QString *why);
    const QString &name() const { return m_name; }

    // Runs a command inside and waits for it; true when it exits with status 0.
    bool run(const QStringList &command, QString *output = nullptr) const;
    // "ip netns exec NAME": put it in front of a command line to run it inside.
    QStringList execPrefix() const;

    bool enter();
    void leave();

private:
    QString m_name;
    bool m_created = false;
    int m_home = -1; // the thread's own namespace while inside
};
