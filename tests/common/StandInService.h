#pragma once

#include "TiedProcess.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>

class QNetworkAccessManager;

// Runs the local stand-in service (service/tallowmere_service.py) on free loopback ports for one
// test process, and drives its test controls: accounts, route faults, raw frames, channel closes,
// connection drops, the listener, and the logs of requests and client frames.
class StandInService : public QObject
{
    Q_OBJECT

public:
    explicit StandInService(QObject *parent = nullptr);
    ~StandInService() override;

    // Starts the service and waits until it listens. extraArguments go to the service's command
    // line (for example "--stun-port", "3478").
    bool start(const QStringList &extraArguments = QStringList());
    void stop();
    // Ends the service at once (SIGKILL), as a crash would: no closing handshakes, and only the
    // state it had saved (with "--persist") outlives it.
    void kill();
    // Starts it again after kill() or stop(), with the same arguments and on the same ports, so
    // that the clients configured for it find it again.
    bool startAgain();

    int port() const { return m_port; }
    QString baseUrl() const;
    QString caFile() const { return m_caFile; }

    // Points this process's client at the service: sets the two environment variables the client
    // reads once at start-up. Call it before the first network object exists.
    void configureClient() const;

    // One control call; returns the decoded JSON reply (null on failure).
    QJsonValue control(const QByteArray &verb, const QString &path, const QJsonObject &body = QJsonObject());

    // chosenId (optional) gives the account or the contact relation that id instead of a fresh one.
    QString createUser(const QString &name, const QString &email, const QString &password,
                       const QString &chosenId = QString());
    QString tokenFor(const QString &userId);
    QString makeContacts(const QString &a, const QString &b, const QString &chosenId = QString());
    // Adds a notification to the user's list; returns it as stored (with its "id").
    QJsonObject notify(const QString &userId, const QJsonObject &notification);

    QJsonArray requests();
    void clearRequests();
    // The logged requests whose path (with its query) equals path.
    QJsonArray requestsTo(const QString &path);
    QJsonArray frames();
    void clearFrames();

    // rule: {"path", optional "method", "action": "delay"|"fail"|"drop"|"reply", "seconds",
    // "status", "body", "repeat", "content_type", optional "count", optional "user_id" (only
    // requests authenticated as that user)}; a "reply" with "seconds" answers that much later.
    void addRoute(const QJsonObject &rule);
    void clearRoutes();

    // The keys of replace overwrite those of the user's join message as the others receive it
    // (an empty object ends that); for putting a relay between two peers.
    void rewriteJoin(const QString &userId, const QJsonObject &replace);
    int sendFrame(const QString &text, const QString &userId = QString());
    int closeChannels(int code, const QString &userId = QString());
    int dropChannels(const QString &userId = QString());
    void setListening(bool listening);
    QJsonObject state();

    // Pieces of a logged request.
    static QByteArray body(const QJsonObject &entry);
    static QByteArray header(const QJsonObject &entry, const QByteArray &name);
    static bool hasHeader(const QJsonObject &entry, const QByteArray &name);

private:
    bool launch(int port, int controlPort);

    QStringList m_extraArguments;
    TiedProcess m_process;
    QNetworkAccessManager *m_network = nullptr;
    int m_port = 0;
    int m_controlPort = 0;
    QString m_caFile;
};
