/*
 * Works out the service addresses from the environment or the build-time domain and hands out the
 * same four strings for the life of the process. Whichever of load() and the accessors runs first
 * triggers build() through addresses(); later changes to the environment have no effect. build()
 * also installs extra CA certificates in the process-wide TLS defaults, so it has to run before
 * the connections that need them are set up.
 */
#include "ServiceAddresses.h"

#include "Logger.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace {

struct Addresses
{
    QString base;
    QString api;
    QString dashboard;
    QString websocket;
};

void trustExtraCertificates(const QString &caFile)
{
    // A missing file or one without a PEM certificate gives an empty list, and the default
    // configuration is left as it was.
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (extra.isEmpty()) {
        Logger::instance()->setConsole(
            QStringLiteral("ServiceAddresses - No CA certificate in %1").arg(caFile));
        return;
    }
    // The system's roots stay trusted; the extra ones are added beside them. Verification itself
    // is never relaxed.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(config);
}

Addresses build()
{
    Addresses a;
    const QString override = qEnvironmentVariable("TALLOWMERE_SERVICE_URL").trimmed();
    const QUrl url(override, QUrl::StrictMode);
    if (!override.isEmpty() && url.isValid() && url.scheme() == QLatin1String("https")
        && !url.host().isEmpty()) {
        QString base = url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                                    | QUrl::StripTrailingSlash);
        a.base = url.authority();
        a.api = base;
        a.dashboard = base;
        QUrl ws(base);
        ws.setScheme(QStringLiteral("wss"));
        ws.setPath(QStringLiteral("/me"));
        a.websocket = ws.toString();
    } else {
        if (!override.isEmpty()) {
            Logger::instance()->setConsole(
                QStringLiteral("ServiceAddresses - Ignoring service address %1: not an https address")
                    .arg(override));
        }
        a.base = QStringLiteral(TALLOWMERE_SERVICE_DOMAIN);
        a.api = QStringLiteral("https://api.") + a.base;
        a.dashboard = QStringLiteral("https://dashboard.") + a.base;
        a.websocket = QStringLiteral("wss://api.") + a.base + QStringLiteral("/me");
    }

    // Read after both branches, so extra certificates also apply with the built-in domain.
    const QString caFile = qEnvironmentVariable("TALLOWMERE_SERVICE_CA");
    if (!caFile.isEmpty())
        trustExtraCertificates(caFile);
    return a;
}

const Addresses &addresses()
{
    // A local static is initialised once even when several threads arrive together. Nothing
    // build() calls may ask for an address, as re-entering the initialisation is undefined.
    static const Addresses a = build();
    return a;
}

} // namespace

void ServiceAddresses::load()
{
    addresses();
}

QString ServiceAddresses::baseUrl()
{
    return addresses().base;
}

QString ServiceAddresses::apiUrl()
{
    return addresses().api;
}

QString ServiceAddresses::dashboardUrl()
{
    return addresses().dashboard;
}

QString ServiceAddresses::websocketUrl()
{
    return addresses().websocket;
}
