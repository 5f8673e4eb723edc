#pragma once

#include "Manager.h"
#include <QJsonObject>
#include <QString>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class NetworkManager : public Manager
{
    Q_OBJECT
    Q_PROPERTY(QString apiUrl READ apiUrl CONSTANT)
    Q_PROPERTY(QString dashboardUrl READ dashboardUrl CONSTANT)

public:
    explicit NetworkManager(QObject *parent = nullptr);
    int capabilities(const QString &version) const;
    QString stunServerHost() const;
    int stunServerPort() const;
    QString apiUrl() const;
    QString dashboardUrl() const;

signals:
    void connected();
    void eventReceived(const QString &event, const QJsonObject &payload);
    void networkAccessChanged(bool online);

public slots:
    void open(const QString &userId, const QString &token);
    void close();
    void dispatch(const QString &action, const QJsonObject &payload);
    void setUser(User *user) override;
    void setActiveSession(bool activeSession) override;
};
