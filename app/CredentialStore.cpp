/*
 * Turns each read or write into one keychain job that runs in the background and deletes itself
 * when finished, so callers are not kept waiting. Failures end as a line in the Logger, naming the
 * key but never the value.
 */
#include "CredentialStore.h"

#include "Logger.h"

#include <QCoreApplication>
#include <QPointer>
#include <qt5keychain/keychain.h>

CredentialStore::CredentialStore(QObject *parent)
    : QObject(parent)
{
}

// Asked anew for every job, so the application name must be set before the first one: entries
// saved under one name are not found under another.
QString CredentialStore::serviceName()
{
    // The application's name: "Tallowmere" for the product; a test program keeps its own entries.
    return QCoreApplication::applicationName();
}

void CredentialStore::read(const QString &key, std::function<void(const QString &)> done)
{
    auto *job = new QKeychain::ReadPasswordJob(serviceName());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    // The connection below belongs to the job, not to this object, so it survives the store; the
    // guarded pointer tells the handler whether the store still exists.
    QPointer<CredentialStore> self(this);
    connect(job, &QKeychain::Job::finished, job, [self, key, done](QKeychain::Job *finished) {
        if (!self)
            return;
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(finished);
        QString value;
        if (readJob->error() == QKeychain::NoError) {
            // Any error leaves the value empty; a missing entry is an ordinary result and is not
            // logged.
            value = readJob->textData();
        } else if (readJob->error() != QKeychain::EntryNotFound) {
            Logger::instance()->setConsole(
                QStringLiteral("CredentialStore - Couldn't read %1: %2").arg(key, readJob->errorString()));
        }
        // Reached after failures too, so a caller waiting for the answer can go on.
        done(value);
    });
    job->start();
}

void CredentialStore::write(const QString &key, const QString &value)
{
    QKeychain::Job *job = nullptr;
    if (value.isEmpty()) {
        auto *deleteJob = new QKeychain::DeletePasswordJob(serviceName());
        deleteJob->setKey(key);
        job = deleteJob;
    } else {
        auto *writeJob = new QKeychain::WritePasswordJob(serviceName());
        writeJob->setKey(key);
        writeJob->setTextData(value);
        job = writeJob;
    }
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    const bool removing = value.isEmpty();
    // Nothing of the store is captured, so a failed write is still logged if the store has gone
    // meanwhile.
    connect(job, &QKeychain::Job::finished, job, [key, removing](QKeychain::Job *finished) {
        if (finished->error() == QKeychain::NoError)
            return;
        // Removing an entry that is not there already gives the wanted result.
        if (removing && finished->error() == QKeychain::EntryNotFound)
            return;
        const QString line = removing ? QStringLiteral("CredentialStore - Couldn't remove %1: %2")
                                      : QStringLiteral("CredentialStore - Couldn't save %1, it is not kept: %2");
        Logger::instance()->setConsole(line.arg(key, finished->errorString()));
    });
    job->start();
}
