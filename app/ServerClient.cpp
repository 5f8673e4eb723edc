#include "ServerClient.h"

#include "ServiceAddresses.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

ServerClient *ServerClient::instance()
{
    // Never torn down: replies and managers may outlive any particular owner.
    static ServerClient *client = new ServerClient(nullptr);
    return client;
}

ServerClient::ServerClient(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    ServiceAddresses::load();
}

void ServerClient::setToken(const QString &token)
{
    m_token = token;
}

QByteArray ServerClient::authorization() const
{
    return QStringLiteral("Bearer %1").arg(m_token).toLocal8Bit();
}

QString ServerClient::pathSegment(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString ServerClient::idPath(const QString &pattern, const QString &id)
{
    // An empty id would turn "/me/contacts/%1" into the collection itself. "." and ".." cannot be
    // escaped: the URL layer decodes "%2E" and resolves dot segments, so "/me/contacts/.." would
    // go out as "/me". Such ids are refused.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QString();
    return pattern.arg(pathSegment(id));
}

QJsonObject ServerClient::replyObject(QNetworkReply *reply)
{
    return reply ? QJsonDocument::fromJson(reply->readAll()).object() : QJsonObject();
}

QNetworkReply *ServerClient::finishedReply(QObject *sender)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender);
    if (reply)
        reply->deleteLater();
    return reply;
}

void ServerClient::guard(QNetworkReply *reply)
{
    // The service is not trusted to bound its replies: stop reading one that announces or grows
    // too large. Progress alone is not enough: it is reported at most every 100 ms, and a reply
    // that arrives whole within that time is reported only once it has finished, too late to
    // abort. Readers take whole replies at the end, so what is available is what has arrived.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > MaxReplyBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > MaxReplyBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MaxReplyBytes || total > MaxReplyBytes)
            reply->abort();
    });
}

QNetworkReply *ServerClient::request(int method, const QString &path, const QJsonObject &body, bool authenticate)
{
    if (method < Get || method > Delete || path.isEmpty())
        return nullptr;

    QNetworkRequest request(QUrl(ServiceAddresses::apiUrl() + path, QUrl::TolerantMode));
    if (method != Get)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (authenticate)
        request.setRawHeader("Authorization", authorization());

    const QByteArray data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = nullptr;
    switch (method) {
    case Get:
        reply = m_network->get(request);
        break;
    case Post:
        reply = m_network->post(request, data);
        break;
    case Patch:
        reply = m_network->sendCustomRequest(request, "PATCH", data);
        break;
    case Delete:
        reply = m_network->sendCustomRequest(request, "DELETE", data);
        break;
    }
    guard(reply);
    return reply;
}

QNetworkReply *ServerClient::upload(const QString &path, const QString &filePath, bool authenticate)
{
    auto *file = new QFile(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return nullptr;
    }

    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    const QString mime = QMimeDatabase().mimeTypeForFile(QFileInfo(filePath)).name();
    part.setHeader(QNetworkRequest::ContentTypeHeader, mime);
    // The name goes out between quotes: a quote or line break in it must not end the header.
    QString fileName = QFileInfo(filePath).fileName();
    fileName.replace(QLatin1Char('"'), QStringLiteral("%22"))
        .replace(QLatin1Char('\r'), QStringLiteral("%0D"))
        .replace(QLatin1Char('\n'), QStringLiteral("%0A"));
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"picture\"; filename=\"%1\"").arg(fileName));
    part.setBodyDevice(file);
    file->setParent(multiPart);
    multiPart->append(part);

    QNetworkRequest request(QUrl(ServiceAddresses::apiUrl() + path, QUrl::TolerantMode));
    if (authenticate)
        request.setRawHeader("Authorization", authorization());
    QNetworkReply *reply = m_network->post(request, multiPart);
    multiPart->setParent(reply);
    guard(reply);
    return reply;
}
