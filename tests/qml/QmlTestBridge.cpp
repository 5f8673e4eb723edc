#include "QmlTestBridge.h"

#include "StandInService.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

// The pointer is kept as given and used unchecked, so the service must be non-null and outlive
// calls on the bridge.
QmlTestBridge::QmlTestBridge(StandInService *service, QObject *parent)
    : QObject(parent)
    , m_service(service)
{
}

QString QmlTestBridge::createUser(const QString &name, const QString &email, const QString &password,
                                  const QString &chosenId)
{
    return m_service->createUser(name, email, password, chosenId);
}

QString QmlTestBridge::makeContacts(const QString &a, const QString &b)
{
    return m_service->makeContacts(a, b);
}

QVariantMap QmlTestBridge::notify(const QString &userId, const QVariantMap &notification)
{
    return m_service->notify(userId, QJsonObject::fromVariantMap(notification)).toVariantMap();
}

void QmlTestBridge::addRoute(const QVariantMap &rule)
{
    m_service->addRoute(QJsonObject::fromVariantMap(rule));
}

void QmlTestBridge::clearRoutes()
{
    m_service->clearRoutes();
}

int QmlTestBridge::requestCount(const QString &path, const QString &method)
{
    int count = 0;
    const QJsonArray entries = m_service->requestsTo(path);
    for (const QJsonValue &entry : entries) {
        // An empty method counts requests of every method; otherwise case matters, so "get" does
        // not match "GET".
        if (method.isEmpty() || entry.toObject().value(QStringLiteral("method")).toString() == method)
            ++count;
    }
    return count;
}

QVariantList QmlTestBridge::requestBodies(const QString &path)
{
    QVariantList bodies;
    const QJsonArray entries = m_service->requestsTo(path);
    // A body that is not JSON still adds an invalid variant, keeping indexes in step with the
    // requests.
    for (const QJsonValue &entry : entries)
        bodies.append(QJsonDocument::fromJson(StandInService::body(entry.toObject())).toVariant());
    return bodies;
}

QString QmlTestBridge::requestAuthorization(const QString &path)
{
    const QJsonArray entries = m_service->requestsTo(path);
    if (entries.isEmpty())
        return QString();
    return QString::fromLatin1(StandInService::header(entries.first().toObject(), "Authorization"));
}

int QmlTestBridge::sendFrame(const QString &text, const QString &userId)
{
    return m_service->sendFrame(text, userId);
}

QVariantList QmlTestBridge::clientActions(const QString &userId, const QString &action)
{
    QVariantList payloads;
    const QJsonArray frames = m_service->frames();
    for (const QJsonValue &entry : frames) {
        const QJsonObject frame = entry.toObject();
        if (frame.value(QStringLiteral("user_id")).toString() != userId)
            continue;
        // Text that is not a JSON object parses to an empty one, whose action is the empty string.
        const QJsonObject message = QJsonDocument::fromJson(frame.value(QStringLiteral("text")).toString().toUtf8()).object();
        // A matching frame without a payload object adds an empty map, so it still counts.
        if (message.value(QStringLiteral("action")).toString() == action)
            payloads.append(message.value(QStringLiteral("payload")).toObject().toVariantMap());
    }
    return payloads;
}

void QmlTestBridge::clearRequests()
{
    m_service->clearRequests();
}

QString QmlTestBridge::writePicture(const QString &color)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(color));
    // remove() edits in place, hence the copy: "#ff0000" gives picture-ff0000.png, and the same
    // colour reuses that path.
    const QString path = QDir::home().filePath(QStringLiteral("picture-%1.png").arg(QString(color).remove('#')));
    image.save(path);
    return QUrl::fromLocalFile(path).toString();
}

QString QmlTestBridge::baseUrl() const
{
    return m_service->baseUrl();
}
