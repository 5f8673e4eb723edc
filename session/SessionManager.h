#pragma once

#include <QList>
#include <QObject>
#include <QRecursiveMutex>

class NetworkManager;
class Participant;
class QUdpSocket;
class SocketManager;
class User;

// Placeholder until its own issue lands: only the members the wiring, the QML, the audio kernel
// and the participants need.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool activeSession READ activeSession NOTIFY activeSessionChanged)

public:
    explicit SessionManager(QObject *parent = nullptr);
    static QRecursiveMutex sessionMutex;

    bool activeSession() const;

    SocketManager *socketManager() const { return m_socketManager; }
    NetworkManager *networkManager() const;
    QUdpSocket *audioSocket() const;
    QUdpSocket *videoSocket() const;
    QUdpSocket *controlSocket() const;
    Participant *self() const { return nullptr; }
    QList<Participant *> participants() const { return QList<Participant *>(); }

signals:
    void activeSessionChanged(bool activeSession);
    void participantsModelChanged();

public slots:
    void leaveSession();
    void setUser(User *user);
    void setCamera(const QString &camera);

private:
    SocketManager *m_socketManager = nullptr;
};
