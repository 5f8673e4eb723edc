#pragma once

#include <QObject>
#include <QRecursiveMutex>

class User;

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool activeSession READ activeSession NOTIFY activeSessionChanged)

public:
    explicit SessionManager(QObject *parent = nullptr);
    static QRecursiveMutex sessionMutex;

    bool activeSession() const;

signals:
    void activeSessionChanged(bool activeSession);
    void participantsModelChanged();

public slots:
    void leaveSession();
    void setUser(User *user);
    void setCamera(const QString &camera);
};
