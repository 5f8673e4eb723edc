#include "User.h"

#include "ServerClient.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

User::User(QObject *parent)
    : QObject(parent)
{
}

void User::setId(const QString &id)
{
    m_id = id;
    emit idChanged();
}

void User::setName(const QString &name)
{
    m_name = name;
    emit nameChanged();
}

void User::setEmail(const QString &email)
{
    m_email = email;
    emit emailChanged();
}

void User::setCompany(const QString &company)
{
    m_company = company;
    emit companyChanged();
}

void User::setToken(const QString &token)
{
    m_token = token;
}

void User::patchMe(const QString &key, const QString &value)
{
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Patch, QStringLiteral("/me/"),
                                                             QJsonObject{{key, value}}, true);
    connect(reply, &QNetworkReply::finished, this, &User::updateMeReplyHandler);
}

void User::updateName(const QString &name)
{
    // The property keeps the value of the last account reply; the service's copy changes.
    patchMe(QStringLiteral("name"), name);
}

void User::updateCompany(const QString &company)
{
    patchMe(QStringLiteral("company"), company);
}

void User::upload(const QString &file)
{
    QString path = file;
    path.remove(QStringLiteral("file://"));
    QNetworkReply *reply = ServerClient::instance()->upload(QStringLiteral("/me/picture"), path, true);
    if (!reply)
        return;
    connect(reply, &QNetworkReply::finished, this, &User::updateMeReplyHandler);
}

void User::updateMeReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || reply->error() != QNetworkReply::NoError)
        return;

    // Blanking the id for a moment makes every address built from it (the picture above all) be
    // evaluated again, so the pages fetch the new picture.
    QTimer::singleShot(1000, Qt::PreciseTimer, this, [this] {
        const QString id = m_id;
        setId(QString());
        setId(id);
    });
}
