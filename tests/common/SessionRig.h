#pragma once

#include "CoturnServer.h"
#include "NetworkNamespace.h"
#include "StandInService.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The network side of an end-to-end session test: a network namespace of the test's own (only
// loopback), which the test process enters so that everything it starts afterwards (coturn, the
// stand-in service, the clients) lives inside it, and coturn and the stand-in service there.
class SessionRig
{
public:
    enum Outcome { Ready, NoNamespace, Failed };

    SessionRig() = default;
    ~SessionRig() { stop(); }
    SessionRig(const SessionRig &) = delete;
    SessionRig &operator=(const SessionRig &) = delete;

    // NoNamespace when this machine gives the test no namespace of its own (the test then skips).
    Outcome start(QString *why);
    void stop();

    // A user per name ("<name>@example.org", password "pw-<name>-1"), each a contact of every
    // other; their ids in the same order, empty when one could not be made.
    QStringList createContacts(const QStringList &names);

    StandInService *service() const { return m_service.get(); }
    NetworkNamespace *networkNamespace() const { return m_namespace.get(); }

private:
    std::unique_ptr<NetworkNamespace> m_namespace;
    std::unique_ptr<CoturnServer> m_stun;
    std::unique_ptr<StandInService> m_service;
    QTemporaryDir m_stateDir;
};

// Starts the rig from a test function: skips the test when the machine gives it no network
// namespace of its own ("<test> needs a network namespace of its own: <why>") and fails it when
// anything else does not come up.
#define TALLOWMERE_START_SESSION_RIG(rig, test)                                                      \
    do {                                                                                             \
        QString rigWhy;                                                                              \
        const SessionRig::Outcome rigOutcome = (rig).start(&rigWhy);                                 \
        if (rigOutcome == SessionRig::NoNamespace)                                                   \
            QSKIP(qPrintable(QStringLiteral(test " needs a network namespace of its own: ") + rigWhy)); \
        QVERIFY2(rigOutcome == SessionRig::Ready, qPrintable(rigWhy));                               \
    } while (false)
