#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

class StandInService;

// What the QML tests need besides the controller: accounts and faults on the stand-in service,
// and a few things QML cannot do by itself (writing a picture file).
class QmlTestBridge : public QObject
{
    Q_OBJECT

public:
    explicit QmlTestBridge(StandInService *service, QObject *parent = nullptr);

    // chosenId (optional): the account gets that id instead of a fresh one.
    Q_INVOKABLE QString createUser(const QString &name, const QString &email, const QString &password,
                                   const QString &chosenId = QString());
    Q_INVOKABLE QString makeContacts(const QString &a, const QString &b);
    // Adds a notification to the user's list; returns it with its "id".
    Q_INVOKABLE QVariantMap notify(const QString &userId, const QVariantMap &notification);
    Q_INVOKABLE void addRoute(const QVariantMap &rule);
    Q_INVOKABLE void clearRoutes();
    // The number of logged requests to path (with its query), optionally with the given method.
    Q_INVOKABLE int requestCount(const QString &path, const QString &method = QString());
    // The JSON bodies of the logged requests to path, oldest first.
    Q_INVOKABLE QVariantList requestBodies(const QString &path);
    Q_INVOKABLE void clearRequests();
    // Sends one raw frame to the user's signalling channels; returns how many got it.
    Q_INVOKABLE int sendFrame(const QString &text, const QString &userId);
    // The payloads of the frames the user's client sent with the given action, oldest first.
    Q_INVOKABLE QVariantList clientActions(const QString &userId, const QString &action);
    // The Authorization header of the first logged request to path ("" without one).
    Q_INVOKABLE QString requestAuthorization(const QString &path);
    // Writes a small PNG of one colour into the test's home and returns its file URL.
    Q_INVOKABLE QString writePicture(const QString &color);
    Q_INVOKABLE QString baseUrl() const;

private:
    StandInService *m_service;
};
