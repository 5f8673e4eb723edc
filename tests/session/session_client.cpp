// A whole client without its window, driven line by line for the end-to-end session tests: it
// builds the Controller (and with it the audio engine on the JACK server that
// JACK_DEFAULT_SERVER names, on the device TALLOWMERE_TEST_AUDIO_DEVICE names), reads one JSON command per line on standard input and writes one
// JSON event per line on standard output.
//
// Commands: {"cmd": "signin", "id", "name", "token"}, {"cmd": "queue", "id"},
// {"cmd": "create", "title", "video"}, {"cmd": "accept", "video"}, {"cmd": "reject"},
// {"cmd": "leave"}, {"cmd": "invite", "id"}, {"cmd": "calling_timeout", "ms"},
// {"cmd": "participant", "id", "gain"?, "muted"?, "route"?, "monitor"?}, {"cmd": "state"},
// {"cmd": "clearqueue"}, {"cmd": "video", "on", "source"?}, {"cmd": "signout"}, {"cmd": "quit"},
// {"cmd": "request", "email"} (a contact request).
// Video: {"cmd": "camera"} picks the first camera listed (the test camera); {"cmd": "videostats",
// "id"} watches that participant's pictures and answers {"event": "videostats"} with the frame
// numbers, ages and display times (StampWatch::monotonicMillis()) of the pictures shown since the
// last such command, with the count, size ("WxH") and centre colour of all pictures shown.
// {"cmd": "screen", "index"?} answers {"event": "screen"} with the sizes of the screens that can
// be shared and, given an index, shares that screen. A client whose QT_QPA_PLATFORM is "xcb"
// runs on that X display (Qt's GUI side, for its screens); the others need no display.
// "queue" and "invite" name a contact by its user id and take it from the client's own contact
// list, waiting for the poll that brings it. The state answers carry the contact list and the
// queue; the contact manager's changes are reported as "contactsChanged" and
// "contactPresenceChanged" events.

#include "AudioKernel.h"
#include "AudioManager.h"
#include "Contact.h"
#include "ContactManager.h"
#include "Controller.h"
#include "Logger.h"
#include "Participant.h"
#include "ServerClient.h"
#include "SessionManager.h"
#include "StampWatch.h"
#include "StdinCommands.h"
#include "User.h"
#include "UserManager.h"
#include "CameraManager.h"
#include "CameraScanner.h"
#include "VideoProvider.h"
#include "VideoScreen.h"

#include <QCamera>
#include <QCameraInfo>
#include <QPointer>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>

#include <cstdio>
#include <unistd.h>

namespace {

void emitLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void report(const QString &name, const QJsonObject &extra = QJsonObject())
{
    QJsonObject object = extra;
    object.insert(QStringLiteral("event"), name);
    emitLine(object);
}

class Driver : public QObject
{
public:
    explicit Driver(Controller *controller)
        : m_controller(controller)
        , m_session(controller->sessionManager())
    {
        SessionManager *s = m_session;
        connect(s, &SessionManager::activeSessionChanged, this, [](bool active) {
            report(QStringLiteral("activeSessionChanged"), {{QStringLiteral("value"), active}});
        });
        connect(s, &SessionManager::callingChanged, this, [](bool calling) {
            report(QStringLiteral("callingChanged"), {{QStringLiteral("value"), calling}});
        });
        connect(s, &SessionManager::invitationReceived, this, [](const QJsonObject &invitation) {
            report(QStringLiteral("invitationReceived"), {{QStringLiteral("invitation"), invitation}});
        });
        connect(s, &SessionManager::invitationRejected, this, [](const QString &message) {
            report(QStringLiteral("invitationRejected"), {{QStringLiteral("message"), message}});
        });
        connect(s, &SessionManager::sessionCancelled, this, [] { report(QStringLiteral("sessionCancelled")); });
        connect(s, &SessionManager::sessionStarted, this, [] { report(QStringLiteral("sessionStarted")); });
        connect(s, &SessionManager::sessionEnded, this, [] { report(QStringLiteral("sessionEnded")); });
        connect(s, &SessionManager::callAnswered, this, [] { report(QStringLiteral("callAnswered")); });
        connect(s, &SessionManager::callRejected, this, [] { report(QStringLiteral("callRejected")); });
        connect(s, &SessionManager::participantsModelChanged, this, [this] {
            report(QStringLiteral("participantsModelChanged"), {{QStringLiteral("participants"), participantIds()}});
        });

        ContactManager *contacts = controller->contactManager();
        connect(contacts, &ContactManager::contactsChanged, this, [this] {
            report(QStringLiteral("contactsChanged"), {{QStringLiteral("contacts"), contactList()}});
        });
        connect(contacts, &ContactManager::contactPresenceChanged, this, [this](const QString &status) {
            report(QStringLiteral("contactPresenceChanged"),
                   {{QStringLiteral("status"), status}, {QStringLiteral("contacts"), contactList()}});
        });

        // The log console goes to standard error as it grows: the test keeps it with the
        // client's other output for the failure message.
        connect(Logger::instance(), &Logger::consoleChanged, this, [this] {
            const QString console = Logger::instance()->console();
            const QByteArray fresh = console.mid(m_consoleShown).toLocal8Bit();
            m_consoleShown = console.size();
            std::fwrite(fresh.constData(), 1, size_t(fresh.size()), stderr);
            std::fflush(stderr);
        });

        // The end of the input means the test went away: the driver then leaves like a closing
        // window would.
        new StdinCommands([this](const QJsonObject &command) { handle(command); }, this);
        report(QStringLiteral("ready"));
    }

private:
    QJsonArray participantIds() const
    {
        QJsonArray ids;
        for (Participant *participant : m_session->participants())
            ids.append(participant->id());
        return ids;
    }

    // Runs action with the contact whose user id is id, from the real contact list: at once when
    // the list holds it, else after the polls that bring it (at most 15 s, then an error event).
    void withContact(const QString &id, const QString &cmd, const std::function<void(Contact *)> &action)
    {
        ContactManager *contacts = m_controller->contactManager();
        if (Contact *contact = contacts->contactWithUserId(id)) {
            action(contact);
            return;
        }
        auto *waiter = new QObject(this);
        QTimer::singleShot(15000, waiter, [waiter, id, cmd] {
            report(QStringLiteral("error"), {{QStringLiteral("message"), QStringLiteral("no contact ") + id},
                                             {QStringLiteral("command"), cmd}});
            waiter->deleteLater();
        });
        connect(contacts, &ContactManager::contactsChanged, waiter, [contacts, waiter, id, action] {
            if (Contact *contact = contacts->contactWithUserId(id)) {
                waiter->deleteLater();
                action(contact);
            }
        });
        contacts->fetchContacts();
    }

    QJsonArray contactList() const
    {
        QJsonArray list;
        for (Contact *contact : m_controller->contactManager()->contactList()) {
            list.append(QJsonObject{{QStringLiteral("id"), contact->id()},
                                    {QStringLiteral("user_id"), contact->userId()},
                                    {QStringLiteral("name"), contact->name()},
                                    {QStringLiteral("presence"), contact->presence()},
                                    {QStringLiteral("in_session"), contact->inSession()}});
        }
        return list;
    }

    Participant *participant(const QString &id) const
    {
        for (Participant *participant : m_session->participants()) {
            if (participant->id() == id)
                return participant;
        }
        return nullptr;
    }

    QJsonArray queueIds() const
    {
        QJsonArray ids;
        for (Contact *contact : m_session->queue())
            ids.append(contact->userId());
        return ids;
    }

    QJsonObject state() const
    {
        QJsonArray participants;
        for (Participant *p : m_session->participants()) {
            participants.append(QJsonObject{{QStringLiteral("id"), p->id()},
                                            {QStringLiteral("connected"), p->connected()},
                                            {QStringLiteral("stereo"), p->stereo()},
                                            {QStringLiteral("gain"), double(p->gain())},
                                            {QStringLiteral("muted"), p->muted()},
                                            {QStringLiteral("route"), p->route()},
                                            {QStringLiteral("networkLatency"), p->networkLatency()},
                                            {QStringLiteral("averageLatency"), p->averageLatency()},
                                            {QStringLiteral("bytesSent"), double(p->audioBytesSent())},
                                            {QStringLiteral("bytesReceived"), double(p->audioBytesReceived())},
                                            {QStringLiteral("framesDropped"), double(p->inboundPlayout().droppedFrames())},
                                            {QStringLiteral("underruns"), double(p->inboundPlayout().underruns())}});
        }
        AudioManager *audio = m_controller->audioManager();
        return QJsonObject{{QStringLiteral("active"), m_session->activeSession()},
                           {QStringLiteral("calling"), m_session->calling()},
                           {QStringLiteral("elapsed"), m_session->elapsed()},
                           {QStringLiteral("session"), m_session->session()},
                           {QStringLiteral("participants"), participants},
                           {QStringLiteral("self"), m_session->self() != nullptr},
                           {QStringLiteral("skippedBlocks"), double(m_controller->kernel()->skippedSessionBlocks())},
                           {QStringLiteral("rssKb"), double(residentKb())},
                           {QStringLiteral("contacts"), contactList()},
                           {QStringLiteral("queue"), queueIds()},
                           {QStringLiteral("inputDevice"), audio ? audio->inputDeviceName() : QString()},
                           {QStringLiteral("outputDevice"), audio ? audio->outputDeviceName() : QString()}};
    }

    // The process's resident memory, as the kernel counts it.
    static qint64 residentKb()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    void handle(const QJsonObject &command)
    {
        const QString cmd = command.value(QStringLiteral("cmd")).toString();
        const QString id = command.value(QStringLiteral("id")).toString();
        const QString name = command.value(QStringLiteral("name")).toString();
        if (cmd == QLatin1String("signin")) {
            const QString token = command.value(QStringLiteral("token")).toString();
            ServerClient::instance()->setToken(token);
            auto *user = new User;
            user->setId(id);
            user->setName(name);
            user->setToken(token);
            m_controller->userManager()->setUser(user);
        } else if (cmd == QLatin1String("signout")) {
            m_controller->userManager()->setUser(nullptr);
        } else if (cmd == QLatin1String("queue")) {
            withContact(id, cmd, [this, cmd](Contact *contact) {
                m_session->addToQueue(contact);
                answer(cmd);
            });
            return;
        } else if (cmd == QLatin1String("request")) {
            m_controller->contactManager()->sendContactRequest(command.value(QStringLiteral("email")).toString());
        } else if (cmd == QLatin1String("clearqueue")) {
            m_session->clearQueue();
        } else if (cmd == QLatin1String("create")) {
            m_session->createSession(command.value(QStringLiteral("title")).toString(),
                                     QJsonObject{{QStringLiteral("video"),
                                                  command.value(QStringLiteral("video")).toBool()}});
        } else if (cmd == QLatin1String("accept")) {
            m_session->acceptInvitation(command.value(QStringLiteral("video")).toBool());
        } else if (cmd == QLatin1String("reject")) {
            m_session->rejectInvitation(QStringLiteral("user_rejected"));
        } else if (cmd == QLatin1String("leave")) {
            m_session->leaveSession();
        } else if (cmd == QLatin1String("invite")) {
            withContact(id, cmd, [this, cmd](Contact *contact) {
                m_session->inviteContactToSession(contact);
                answer(cmd);
            });
            return;
        } else if (cmd == QLatin1String("calling_timeout")) {
            m_session->setCallingTimeout(command.value(QStringLiteral("ms")).toInt());
        } else if (cmd == QLatin1String("camera") || cmd == QLatin1String("videostats")) {
            handleVideo(cmd, id);
            return;
        } else if (cmd == QLatin1String("screen")) {
            shareScreen(command.value(QStringLiteral("index")).toInt(-1));
            return;
        } else if (cmd == QLatin1String("participant")) {
            Participant *p = participant(id);
            if (!p) {
                report(QStringLiteral("error"), {{QStringLiteral("message"), QStringLiteral("no participant ") + id}});
                return;
            }
            if (command.contains(QStringLiteral("gain")))
                p->setGain(float(command.value(QStringLiteral("gain")).toDouble()));
            if (command.contains(QStringLiteral("muted")))
                p->setMuted(command.value(QStringLiteral("muted")).toBool());
            if (command.contains(QStringLiteral("route")))
                p->setRoute(command.value(QStringLiteral("route")).toInt());
            if (command.contains(QStringLiteral("monitor")))
                p->setMonitor(command.value(QStringLiteral("monitor")).toBool());
        } else if (cmd == QLatin1String("video")) {
            if (command.contains(QStringLiteral("source")))
                m_session->setVideoSource(command.value(QStringLiteral("source")).toInt());
            if (command.value(QStringLiteral("on")).toBool())
                m_session->videoStart();
            else
                m_session->videoStop();
        } else if (cmd == QLatin1String("quit")) {
            QCoreApplication::quit();
            return;
        } else if (cmd != QLatin1String("state")) {
            report(QStringLiteral("error"), {{QStringLiteral("message"), QStringLiteral("unknown command ") + cmd}});
            return;
        }
        answer(cmd);
    }

    // Every command is answered with the state it left behind.
    void answer(const QString &cmd)
    {
        QJsonObject reply = state();
        reply.insert(QStringLiteral("command"), cmd);
        report(QStringLiteral("state"), reply);
    }

    void shareScreen(int index)
    {
        VideoProvider *self = m_session->self() ? m_session->self()->videoProvider() : nullptr;
        QJsonArray sizes;
        const QList<VideoScreen *> screens = self ? self->screenList() : QList<VideoScreen *>();
        for (VideoScreen *screen : screens)
            sizes.append(QStringLiteral("%1x%2").arg(screen->size().width()).arg(screen->size().height()));
        if (self && index >= 0 && index < screens.size()) {
            m_session->setVideoSource(VideoProvider::Screen);
            self->setScreenIndex(index);
            m_session->videoStart();
        }
        report(QStringLiteral("screen"), {{QStringLiteral("screens"), sizes},
                                          {QStringLiteral("sharing"), m_session->videoEnabled()
                                                                          && m_session->videoSource() == VideoProvider::Screen}});
    }

    void handleVideo(const QString &cmd, const QString &id)
    {
        if (cmd == QLatin1String("camera")) {
            // Through the camera manager's scanner: it may be listing on its own thread now, and
            // the camera back-end can't be used from two threads at once.
            const QList<QCameraInfo> cameras = CameraScanner::availableCameras();
            const QString name = cameras.isEmpty() ? QString() : cameras.first().description();
            m_controller->cameraManager()->setSelectedCamera(name);
            report(QStringLiteral("camera"), {{QStringLiteral("name"), name}});
            return;
        }
        Participant *p = participant(id);
        if (!p) {
            report(QStringLiteral("error"), {{QStringLiteral("message"), QStringLiteral("no participant ") + id}});
            return;
        }
        QPointer<StampWatch> &watch = m_watches[id];
        if (!watch) {
            watch = new StampWatch(p);
            p->videoProvider()->setVideoSurface(watch);
        }
        QJsonArray frames;
        QJsonArray ages;
        QJsonArray shown;
        for (const StampWatch::Seen &seen : watch->take()) {
            frames.append(seen.frame);
            ages.append(seen.ageMs);
            shown.append(double(seen.shownMs));
        }
        VideoProvider *self = m_session->self() ? m_session->self()->videoProvider() : nullptr;
        report(QStringLiteral("videostats"),
               {{QStringLiteral("frames"), frames}, {QStringLiteral("ages"), ages}, {QStringLiteral("shown"), shown},
                {QStringLiteral("unreadable"), watch->unreadable()},
                {QStringLiteral("presented"), watch->presented()},
                {QStringLiteral("size"), QStringLiteral("%1x%2").arg(watch->lastSize().width()).arg(watch->lastSize().height())},
                {QStringLiteral("colour"), double(watch->lastCentre() & 0xFFFFFF)},
                {QStringLiteral("dropped"), double(p->videoProvider()->droppedFrames() + p->droppedFrames())},
                {QStringLiteral("skippedBlocks"), double(m_controller->kernel()->skippedSessionBlocks())},
                {QStringLiteral("selfFormat"), self ? self->pixelFormat() : QString()},
                {QStringLiteral("selfResolution"), self ? self->frameResolution() : QString()}});
    }

    Controller *m_controller;
    SessionManager *m_session;
    QHash<QString, QPointer<StampWatch>> m_watches;
    int m_consoleShown = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("xcb"))
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    // The devices as a user would have chosen them before: with a test probe on the same JACK
    // server, the first device listed need not be the server's own ports.
    const QString device = qEnvironmentVariable("TALLOWMERE_TEST_AUDIO_DEVICE");
    if (!device.isEmpty()) {
        QSettings settings;
        settings.setValue(QStringLiteral("audioManager/inputDeviceName"), device);
        settings.setValue(QStringLiteral("audioManager/outputDeviceName"), device);
        settings.sync();
    }
    int status = 0;
    {
        Controller controller;
        Driver driver(&controller);
        status = app->exec();
        controller.userManager()->setUser(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return status;
}
