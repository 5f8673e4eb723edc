/*
 * Takes the first machine id file that yields a usable id and returns its HMAC-SHA-256 as 64 hex
 * digits.
 */
#include "DeviceIdentifier.h"

#include <QFile>
#include <QMessageAuthenticationCode>

namespace {
// Fixed for the application: the same machine always gives the same identifier.
const QByteArray kApplicationKey = QByteArrayLiteral("Tallowmere device identifier v1");
}

QString DeviceIdentifier::fromMachineId(const QByteArray &machineId)
{
    // Without trimming, the newline that ends the file would change the hash.
    const QByteArray id = machineId.trimmed();
    if (id.isEmpty())
        return QString();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(id, kApplicationKey, QCryptographicHash::Sha256).toHex());
}

QString DeviceIdentifier::current()
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // A blank file gives an empty identifier, so the loop goes on to the next path.
        const QString identifier = fromMachineId(file.read(256));
        if (!identifier.isEmpty())
            return identifier;
    }
    return QString();
}
