#pragma once

#include "Manager.h"

#include <QString>

#include <functional>

class QNetworkReply;

class CredentialStore;

// The account side of the client: restores a saved sign-in, signs in, up and out, asks for a
// password-recovery mail and publishes the signed-in account as a User.
class UserManager : public Manager
{
    Q_OBJECT
    Q_PROPERTY(bool logging READ logging WRITE setLogging NOTIFY loggingChanged)

public:
    explicit UserManager(QObject *parent = nullptr);

    bool logging() const { return m_logging; }
    void setLogging(bool logging);

    QString token() const { return m_token; }

    // The credential-store entry of the saved sign-in.
    static QString tokenKey();

signals:
    void loggingChanged();
    void info(const QString &infoString);
    void error(const QString &errorString);

public slots:
    // Restores a saved sign-in at start-up.
    void start();
    void signin(const QString &email, const QString &password);
    void signup(const QString &name, const QString &email, const QString &password);
    void recover(const QString &email);
    void logout();

    void getVersionReplyHandler();
    void getUserReplyHandler();
    void logoutReplyHandler();
    void handleStatusCode(int statusCode);
    // Connected to the network manager's reachability report: a saved sign-in that could not be
    // checked at start-up (no network, service failing) is tried again once the service answers.
    void networkAccessChanged(bool online);

private:
    void continueStart(const QString &savedToken);
    void fetchMe();
    void saveToken(const QString &token);
    // Shows the form as busy until the reply to a sign-in or sign-up ends; a failure becomes the
    // status text of its HTTP status, a success goes to succeeded.
    void whenFormAnswered(QNetworkReply *reply, std::function<void(QNetworkReply *)> succeeded);

    CredentialStore *m_store = nullptr;
    QString m_token;
    bool m_logging = false;
    // A saved token whose account request failed for another reason than its refusal.
    bool m_restorePending = false;
};
