#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Secrets of the user kept in the desktop's Secret Service (through QtKeychain). There is no
// plain-text fallback: without a Secret Service nothing is kept and a line is logged.
class CredentialStore : public QObject
{
    Q_OBJECT

public:
    explicit CredentialStore(QObject *parent = nullptr);

    // The store's entries are grouped under this name.
    static QString serviceName();

    // Calls done with the stored value, or the empty text when there is none or the store cannot
    // be reached. done runs later, on this object's thread, unless this object is gone by then.
    void read(const QString &key, std::function<void(const QString &)> done);
    // An empty value removes the entry.
    void write(const QString &key, const QString &value);
};
