/*
 * Drives the account requests and turns their replies into a published User, status texts and a
 * saved token. Start-up and sign-in both set the token, hand it to ServerClient and then call
 * fetchMe(); only the account reply creates the User, so holding a token does not yet mean being
 * signed in. Each account request carries the token it was sent with, which lets its handler drop
 * outdated answers. When the account can't be fetched for a passing reason, m_restorePending lets
 * networkAccessChanged() try again.
 */
#include "UserManager.h"

#include "CredentialStore.h"
#include "Logger.h"
#include "ServerClient.h"
#include "User.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QSysInfo>

namespace {

void log(const QString &line)
{
    Logger::instance()->setConsole(QStringLiteral("UserManager - ") + line);
}

// The platform the client runs on, as the sign-in names it to the service.
QString platformName()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QSysInfo::kernelType();
#endif
}

// The token an account request was sent with, kept on its reply.
const char *const kSentToken = "tallowmere_sent_token";

// Gives 0 when no HTTP answer arrived, because the attribute is then unset; handleStatusCode()
// relies on that to report being offline.
int httpStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

UserManager::UserManager(QObject *parent)
    : Manager(parent)
    , m_store(new CredentialStore(this))
{
}

QString UserManager::tokenKey()
{
    return QStringLiteral("userManager/token");
}

// Marks a form request as under way and has nothing to do with log output. The signal is sent for
// an unchanged value too.
void UserManager::setLogging(bool logging)
{
    m_logging = logging;
    emit loggingChanged();
}

void UserManager::start()
{
    // The token arrives through a callback, so the rest of the start-up lives in continueStart().
    m_store->read(tokenKey(), [this](const QString &savedToken) { continueStart(savedToken); });
}

void UserManager::continueStart(const QString &savedToken)
{
    m_token = savedToken;

    QNetworkReply *version = ServerClient::instance()->request(ServerClient::Get, QStringLiteral("/version"),
                                                               QJsonObject(), true);
    connect(version, &QNetworkReply::finished, this, &UserManager::getVersionReplyHandler);

    if (!m_token.isEmpty()) {
        // The client must hold the token before fetchMe() sends the account request.
        ServerClient::instance()->setToken(m_token);
        fetchMe();
    }
}

void UserManager::fetchMe()
{
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Get, QStringLiteral("/me"),
                                                             QJsonObject(), true);
    // Stamps the request with the token in use now, since m_token may have changed by the time the
    // reply arrives.
    reply->setProperty(kSentToken, m_token);
    connect(reply, &QNetworkReply::finished, this, &UserManager::getUserReplyHandler);
}

void UserManager::saveToken(const QString &token)
{
    // An empty string ends the saved sign-in: continueStart() takes an empty token as nothing to
    // restore.
    m_store->write(tokenKey(), token);
}

void UserManager::getVersionReplyHandler()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    if (reply->error() == QNetworkReply::NoError)
        log(QStringLiteral("API Version: %1")
                .arg(ServerClient::replyObject(reply).value(QStringLiteral("version")).toString()));
    else
        log(QStringLiteral("couldn't get API version"));
    reply->deleteLater();
}

void UserManager::getUserReplyHandler()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Scheduled before the early returns so that each path frees the reply. Deletion waits for the
    // event loop, so the reply can still be read below.
    reply->deleteLater();
    // The answer about a token that a later sign-in has replaced speaks of nobody signed in now:
    // a late refusal must not sign out the new user, a late account must not replace it.
    if (reply->property(kSentToken).toString() != m_token)
        return;

    if (reply->error() != QNetworkReply::NoError) {
        const int status = httpStatus(reply);
        if (status == 401 || status == 403) {
            // Only the service's refusal of the token ends the saved sign-in; being offline
            // or a failing service does not.
            m_restorePending = false;
            // Cleared here as well as in logout(), which returns early when no user is published,
            // as when a saved token is refused at start-up.
            saveToken(QString());
            log(QStringLiteral("Couldn't fetch me. Reseting token"));
            logout();
        } else {
            log(QStringLiteral("Couldn't fetch me. Keeping the saved sign-in"));
            // Retry only while nobody is published and there is a token to try. This also covers a
            // fresh sign-in whose account request failed after the token was granted.
            m_restorePending = !user() && !m_token.isEmpty();
        }
        return;
    }

    m_restorePending = false;

    const QJsonObject me = ServerClient::replyObject(reply);
    auto *user = new User(this);
    user->setId(me.value(QStringLiteral("id")).toString());
    user->setCompany(me.value(QStringLiteral("company")).toString());
    user->setEmail(me.value(QStringLiteral("email")).toString());
    user->setName(me.value(QStringLiteral("name")).toString());
    user->setToken(m_token);
    // Published last, with its fields already filled in, so that whoever reacts to the new user
    // finds it complete.
    Manager::setUser(user);
}

void UserManager::networkAccessChanged(bool online)
{
    if (!online || !m_restorePending || user())
        return;
    // Clearing the flag before the request also keeps a second online report from starting another
    // attempt while this one is under way.
    m_restorePending = false; // set again if this attempt fails the same way
    fetchMe();
}

void UserManager::signin(const QString &email, const QString &password)
{
    // A manual sign-in takes over from the waiting retry of the saved token.
    m_restorePending = false;
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("os"), platformName()}};
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Post, QStringLiteral("/auth/signin"),
                                                             body, false);
    whenFormAnswered(reply, [this](QNetworkReply *answer) {
        // m_token must be set before fetchMe(), which stamps its request with it; otherwise the
        // account reply would not match and would be dropped.
        m_token = ServerClient::replyObject(answer).value(QStringLiteral("access")).toString();
        saveToken(m_token);
        ServerClient::instance()->setToken(m_token);
        fetchMe();
    });
}

void UserManager::signup(const QString &name, const QString &email, const QString &password)
{
    const QJsonObject body{{QStringLiteral("name"), name},
                           {QStringLiteral("email"), email},
                           {QStringLiteral("password"), password}};
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Post, QStringLiteral("/auth/signup"),
                                                             body, false);
    // Signing up yields no token and signs nobody in; the user is only told to check their mail.
    whenFormAnswered(reply, [this](QNetworkReply *) { emit info(QStringLiteral("Check your email")); });
}

void UserManager::whenFormAnswered(QNetworkReply *reply, std::function<void(QNetworkReply *)> succeeded)
{
    setLogging(true);
    // With this as the context object, the connection ends with the manager, so the lambda can't
    // run on a deleted one.
    connect(reply, &QNetworkReply::finished, this, [this, reply, succeeded] {
        reply->deleteLater();
        // The busy state ends before the outcome is handled, on failure as on success.
        setLogging(false);
        if (reply->error() != QNetworkReply::NoError) {
            handleStatusCode(httpStatus(reply));
            return;
        }
        succeeded(reply);
    });
}

void UserManager::recover(const QString &email)
{
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Post, QStringLiteral("/auth/recover"),
                                                             QJsonObject{{QStringLiteral("email"), email}}, false);
    setLogging(true);
    connect(reply, &QNetworkReply::finished, this, [this, reply, email] {
        reply->deleteLater();
        setLogging(false);
        if (reply->error() != QNetworkReply::NoError) {
            // Every failure gives the same text here, whatever its HTTP status, unlike the sign-in
            // and sign-up forms.
            emit error(QStringLiteral("Failed to process request"));
            return;
        }
        emit info(QStringLiteral("Email sent to %1").arg(email));
    });
}

void UserManager::logout()
{
    if (!user())
        return;
    // The sign-out request goes out first, but its answer isn't awaited: the user is withdrawn at
    // once, even when the service can't be reached.
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Post, QStringLiteral("/auth/signout"),
                                                             QJsonObject(), true);
    connect(reply, &QNetworkReply::finished, this, &UserManager::logoutReplyHandler);
    m_restorePending = false;
    Manager::setUser(nullptr);
    // The token field and the REST client keep the last token; only the saved sign-in goes.
    saveToken(QString());
}

void UserManager::logoutReplyHandler()
{
    // Only frees the reply; a failed sign-out request changes nothing locally.
    if (auto *reply = qobject_cast<QNetworkReply *>(sender()))
        reply->deleteLater();
}

void UserManager::handleStatusCode(int statusCode)
{
    switch (statusCode) {
    // No HTTP status at all, so a refused connection or an unknown host also reads as being
    // offline.
    case 0:
        emit error(QStringLiteral("You are offline"));
        break;
    case 400:
        emit error(QStringLiteral("Please review all form fields"));
        break;
    case 401:
        emit error(QStringLiteral("Invalid credentials"));
        break;
    case 404:
        emit error(QStringLiteral("Invalid request"));
        break;
    case 500:
        emit error(QStringLiteral("Server error"));
        break;
    // Takes every status not listed, such as 403 or 503.
    default:
        emit error(QStringLiteral("Unknown error"));
        break;
    }
}
