#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// The process-wide REST client: turns a method code, a path and a JSON body into one HTTPS
// request to the service's REST base. Callers own the replies they are handed and release them
// with deleteLater() once their finished() handler has read them.
class ServerClient : public QObject
{
    Q_OBJECT

public:
    enum Method { Get = 0, Post = 1, Patch = 2, Delete = 3 };

    // Replies larger than this are aborted (and so fail) instead of being buffered whole.
    static constexpr qint64 MaxReplyBytes = 8 * 1024 * 1024;

    static ServerClient *instance();

    void setToken(const QString &token);
    QString token() const { return m_token; }

    // Null for a method code outside 0 to 3 or an empty path.
    QNetworkReply *request(int method, const QString &path, const QJsonObject &body, bool authenticate);
    // Multipart upload of one file as the part "picture"; null when the file cannot be opened.
    QNetworkReply *upload(const QString &path, const QString &filePath, bool authenticate);

    // An id made safe to stand as one path segment ("/me/contacts/" + pathSegment(id)).
    static QString pathSegment(const QString &id);
    // pattern with its %1 replaced by the id as one path segment ("/me/contacts/%1"); empty for an
    // empty id and for the dot segments "." and "..", and request() sends nothing for an empty
    // path.
    static QString idPath(const QString &pattern, const QString &id);
    // A finished reply's body as a JSON object; anything else reads as an empty object.
    static QJsonObject replyObject(QNetworkReply *reply);
    // For a finished() handler: the reply that sent it, released once the handler has returned to
    // the event loop; null when the sender is no reply.
    static QNetworkReply *finishedReply(QObject *sender);

private:
    explicit ServerClient(QObject *parent = nullptr);
    QByteArray authorization() const;
    void guard(QNetworkReply *reply);

    QString m_token;
    QNetworkAccessManager *m_network = nullptr;
};
