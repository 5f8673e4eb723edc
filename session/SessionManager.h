#pragma once

#include <QBasicTimer>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QRecursiveMutex>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <vector>

class AudioManager;
class CameraManager;
class Contact;
class ContactManager;
class Controller;
class NetworkManager;
class Participant;
class QUdpSocket;
class RecordingManager;
class SocketManager;
class User;

// The one session the signed-in user can be in: the queue of contacts picked for the next
// session, the session's life cycle on the service (create, invitations, join, leave), the local
// participant and the remote ones, the session tick that pings the peers, and the local video.
//
// Everything runs on the GUI thread. The audio callback reads self(), participants() and the
// sockets under sessionMutex once per block, so those change only under that lock; the lock is
// held for as little as possible: objects are built before it is taken, and signals (whose
// receivers may be QML) go out after it is released, in the order they were raised.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool activeSession READ activeSession WRITE setActiveSession NOTIFY activeSessionChanged)
    Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(Participant *self READ self NOTIFY selfChanged)
    Q_PROPERTY(QQmlListProperty<Participant> participantsModel READ participantsModel NOTIFY participantsModelChanged)
    Q_PROPERTY(QQmlListProperty<Contact> queueModel READ queueModel NOTIFY queueModelChanged)
    Q_PROPERTY(QJsonObject session READ session NOTIFY sessionChanged)
    Q_PROPERTY(QString camera READ camera WRITE setCamera NOTIFY cameraChanged)
    Q_PROPERTY(bool calling READ calling WRITE setCalling NOTIFY callingChanged)
    Q_PROPERTY(bool videoEnabled READ videoEnabled NOTIFY videoEnabledChanged)
    Q_PROPERTY(int videoSource READ videoSource WRITE setVideoSource NOTIFY videoSourceChanged)

public:
    // The product's timings, in milliseconds.
    static constexpr int kCallingTimeout = 30000;
    static constexpr int kTickInterval = 1000;
    static constexpr int kVideoStartDelay = 1000;
    static constexpr int kQueueSize = 2;
    // Control datagrams handled per readyRead; the rest wait for the next round of the event
    // loop, so a flood cannot starve the GUI thread.
    static constexpr int kMaxControlDatagramsPerRead = 64;
    // Remote participants kept at most. The pages let a session grow to three people; the bound
    // only keeps a misbehaving service from making this client allocate without end.
    static constexpr int kMaxParticipants = 8;

    explicit SessionManager(QObject *parent = nullptr);
    ~SessionManager() override;

    // The lock the audio callback holds around its network and mixing stage of every block.
    static QRecursiveMutex sessionMutex;

    bool activeSession() const { return m_activeSession.load(std::memory_order_acquire); }
    void setActiveSession(bool activeSession);
    QString elapsed() const;
    Participant *self() const { return m_self; }
    QList<Participant *> participants() const { return m_participants; }
    QQmlListProperty<Participant> participantsModel();
    QQmlListProperty<Contact> queueModel();
    QList<Contact *> queue() const;
    QJsonObject session() const { return m_session; }
    bool calling() const { return m_calling; }
    void setCalling(bool calling);
    bool videoEnabled() const { return m_videoEnabled; }
    int videoSource() const;
    void setVideoSource(int source);

    QUdpSocket *audioSocket() const;
    QUdpSocket *videoSocket() const;
    QUdpSocket *controlSocket() const;
    SocketManager *socketManager() const { return m_socketManager; }
    NetworkManager *networkManager() const;
    ContactManager *contactManager() const;
    AudioManager *audioManager() const;
    CameraManager *cameraManager() const;
    RecordingManager *recordingManager() const;

    static QString clientVersion();
    // "hh:mm:ss" of the given number of seconds after midnight (wraps after a day).
    static QString formatElapsed(qint64 seconds);
    // The join message: the same keys for the owner and an invitee.
    QJsonObject joinPayload(const QJsonValue &sessionId) const;
    void reportMetrics(Participant *participant);

    // Test hooks: the timings above stay the product's unless a test shortens them, and a test
    // may stand in for the controller's network manager (more than one client in a process).
    void setCallingTimeout(int milliseconds);
    int callingTimeout() const { return m_callingTimer.interval(); }
    void setTickInterval(int milliseconds) { m_tickInterval = milliseconds; }
    void setVideoStartDelay(int milliseconds) { m_videoStartDelay = milliseconds; }
    void setNetworkManager(NetworkManager *networkManager);
    // The moment elapsed() counts from; set at each activation.
    QDateTime sessionStartTime() const { return m_sessionStart; }
    void setSessionStartTime(const QDateTime &start) { m_sessionStart = start; }
    bool binding() const { return m_binding != NotBinding; }

    Q_INVOKABLE void addToQueue(Contact *contact);
    Q_INVOKABLE void removeFromQueue(Contact *contact);
    Q_INVOKABLE void clearQueue();

signals:
    void selfChanged();
    void activeSessionChanged(bool activeSession);
    void elapsedChanged();
    void participantsModelChanged();
    void sessionStarted();
    void sessionEnded();
    void sessionCancelled();
    void invitationReceived(QJsonObject invitation);
    void invitationRejected(QString message);
    void queueModelChanged();
    void sessionChanged();
    void videoEnabledChanged();
    void videoSourceChanged();
    void cameraChanged();
    void callingChanged(bool calling);
    void callAnswered();
    void callRejected();

public slots:
    QString camera() const { return m_camera; }
    void setCamera(const QString &camera);
    void setUser(User *user);
    void createSession(const QString &title, QJsonObject properties);
    void handleOwnerJoin(const QJsonObject &invitation);
    void handleInvitationJoin(const QJsonObject &invitation);
    void acceptInvitation(bool video);
    void rejectInvitation(const QString &reason);
    void handleParticipantJoined(const QJsonObject &data);
    void handleParticipantLeft(const QJsonObject &data);
    void handleSessionInvitationRejected(const QJsonObject &data);
    void handleSessionCancelled(const QJsonObject &data);
    void leaveSession();
    void videoStart();
    void videoStop();
    void inviteContactToSession(Contact *contact);
    void selfVideoStateChanged();
    void handleInitiateSessionBindingRequestResponse(bool result);
    void handleAcceptInvitationBindingRequestResponse(bool result);
    void eventReceived(const QString &event, const QJsonObject &payload);
    void contactDeleted(const QString &user_id);
    void callingTimerTimeout();
    void controlPacketReceived();

protected:
    // The session tick.
    void timerEvent(QTimerEvent *event) override;

private:
    // Hands each local frame to every connected participant's send queue.
    void forwardLocalVideo();
    // A (re)opened signalling channel during a session: join it again.
    void channelConnected();

    enum Binding { NotBinding, OwnerBinding, InviteeBinding };

    // Holds sessionMutex for a scope. Work queued with later() while any such scope is open runs
    // once the outermost one has released the lock, in the order it was queued.
    class Locker
    {
    public:
        explicit Locker(SessionManager *manager);
        ~Locker();
        Locker(const Locker &) = delete;
        Locker &operator=(const Locker &) = delete;

    private:
        SessionManager *m_manager;
    };
    friend class Locker;

    void later(std::function<void()> work);
    void dispatch(const QString &action, const QJsonObject &payload);
    QString userId() const;
    void log(const QString &line) const;
    void endCalling();
    void releaseParticipant(Participant *participant);
    void disconnectBindingHandlers();
    void queuedContactDestroyed(QObject *contact);

    static int participantCount(QQmlListProperty<Participant> *list);
    static Participant *participantAt(QQmlListProperty<Participant> *list, int index);
    static int queueCount(QQmlListProperty<Contact> *list);
    static Contact *queueAt(QQmlListProperty<Contact> *list, int index);

    Controller *m_controller = nullptr;
    QPointer<NetworkManager> m_networkManager;
    std::atomic<bool> m_activeSession{false};
    bool m_videoEnabled = false;
    quint64 m_videoStarts = 0; // counts starts and stops: a deferred start runs only if still the last
    bool m_calling = false;
    QBasicTimer m_tick;
    int m_tickInterval = kTickInterval;
    int m_videoStartDelay = kVideoStartDelay;
    QList<Participant *> m_participants;
    QList<Contact *> m_queue;
    QPointer<User> m_user;
    SocketManager *m_socketManager = nullptr;
    QJsonObject m_session;
    Participant *m_self = nullptr;
    QDateTime m_sessionStart;
    QString m_camera;
    QTimer m_callingTimer;
    Binding m_binding = NotBinding;
    // Each activation's delayed video start; a later deactivation cancels it.
    QTimer m_videoStartTimer;

    // This client's join for the active session went out (the endpoints were found).
    bool m_joined = false;
    // A join went out again after the channel came back, and the service has not yet answered
    // it with our own join.
    bool m_rejoining = false;

    bool m_destroying = false;
    int m_lockDepth = 0;
    std::vector<std::function<void()>> m_afterUnlock;
};
