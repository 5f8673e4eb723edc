#include "SessionRig.h"

SessionRig::Outcome SessionRig::start(QString *why)
{
    m_namespace = std::make_unique<NetworkNamespace>();
    // Only this step reports NoNamespace; a failure further on is a real one.
    if (!m_namespace->create(why))
        return NoNamespace;
    if (!m_namespace->enter()) {
        *why = QStringLiteral("cannot enter the test's network namespace");
        return Failed;
    }
    m_stun = std::make_unique<CoturnServer>();
    if (!m_stun->start()) {
        *why = QStringLiteral("coturn did not start: ") + m_stun->log();
        return Failed;
    }
    m_service = std::make_unique<StandInService>();
    // Accounts and tokens in a file, as a real service keeps them: the service can then be
    // killed and started again under signed-in clients.
    if (!m_stateDir.isValid()) {
        *why = QStringLiteral("no temporary directory for the service's state");
        return Failed;
    }
    if (!m_service->start({QStringLiteral("--stun-port"), QString::number(m_stun->port()),
                           QStringLiteral("--persist"), m_stateDir.filePath(QStringLiteral("service.json"))})) {
        *why = QStringLiteral("the stand-in service did not start");
        return Failed;
    }
    m_service->configureClient();
    return Ready;
}

void SessionRig::stop()
{
    // The servers end before the thread leaves the namespace and the namespace is deleted. Empty
    // pointers are tolerated, so a second call or a half-finished start does no harm.
    m_service.reset();
    m_stun.reset();
    if (m_namespace)
        m_namespace->leave();
    m_namespace.reset();
}

QStringList SessionRig::createContacts(const QStringList &names)
{
    QStringList ids;
    for (const QString &name : names) {
        const QString id = m_service->createUser(name, name + QStringLiteral("@example.org"),
                                                 QStringLiteral("pw-") + name + QStringLiteral("-1"));
        if (id.isEmpty())
            return QStringList();
        ids.append(id);
    }
    for (int i = 0; i < ids.size(); ++i) {
        // Starting at i + 1 links each pair once: three users give (0,1), (0,2) and (1,2).
        for (int j = i + 1; j < ids.size(); ++j)
            m_service->makeContacts(ids.at(i), ids.at(j));
    }
    return ids;
}
