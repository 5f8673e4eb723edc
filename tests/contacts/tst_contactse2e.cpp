#include "ClientWindow.h"
#include "Contact.h"
#include "ContactManager.h"
#include "Controller.h"
#include "ClientHome.h"
#include "FakeNotifications.h"
#include "JackServer.h"
#include "LineProcess.h"
#include "NotificationsManager.h"
#include "ProbedClient.h"
#include "SceneSearch.h"
#include "SessionManager.h"
#include "SessionRig.h"
#include "SettingsManager.h"
#include "UserManager.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

// Contacts between real clients. Inside a network namespace of its own: the stand-in service and
// coturn; Ben is the application window in this process, on the test's own X server and a JACK
// dummy server with a probe that listens to his output; Anna and Carla are client processes
// without a window (tests/session/session_client.cpp) on a JACK server they share. Anna asks Ben
// to be her contact and he accepts from his notifications page; presence comes from the clients'
// real signalling channels, and Ben's desktop notifications reach the test's own notification
// server on its private bus.
namespace {

// The presence sounds are two notes in turn, each with its octave: rising when a contact comes
// online (in-sound), falling when one goes offline (out-sound).
constexpr double kLowNote = 659.25;
constexpr double kHighNote = 987.77;
// Ben's output is listened to in stretches of two seconds, cut into 50 ms windows.
constexpr int kStretchFrames = 96000;
constexpr int kWindowFrames = 2400;

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

// A client process without a window, signed in by token.
struct Headless
{
    QString id;
    QString name;
    QString token;
    QTemporaryDir home;
    LineProcess process;

    bool start(const QString &jackServer, QString *why)
    {
        const QString log = home.path() + QStringLiteral("/client-stderr.txt");
        if (!process.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client"),
                           QStringList(), ClientHome::environment(home.path(), jackServer), log)
            || process.waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
            *why = name + QStringLiteral(" did not come up: ") + process.stderrText();
            return false;
        }
        return true;
    }

    // Sends a command and returns the state the client answers with.
    QJsonObject command(const QJsonObject &command)
    {
        const int from = process.mark();
        process.send(command);
        return process.waitForEvent(QStringLiteral("state"), from, 10000);
    }

    void signIn() { command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), id}, {QStringLiteral("name"), name},
                                                          {QStringLiteral("token"), token}})); }

    // The presence of the contact with that user id in this client's list; empty when absent.
    static QString presenceIn(const QJsonObject &event, const QString &userId, bool *listed = nullptr)
    {
        for (const QJsonValue &entry : event.value(QStringLiteral("contacts")).toArray()) {
            const QJsonObject contact = entry.toObject();
            if (contact.value(QStringLiteral("user_id")).toString() == userId) {
                if (listed)
                    *listed = true;
                return contact.value(QStringLiteral("presence")).toString();
            }
        }
        if (listed)
            *listed = false;
        return QString();
    }
    QString presenceOf(const QString &userId, bool *listed = nullptr)
    {
        return presenceIn(command(cmd(QStringLiteral("state"))), userId, listed);
    }
};

// What Ben's output carried of the two notes: per note the loudest window's level and its
// index, counted across the stretches.
struct Heard
{
    double level[2] = {0.0, 0.0};
    int at[2] = {-1, -1};

    bool rising() const { return at[0] >= 0 && at[1] >= 0 && at[0] < at[1]; }
    bool falling() const { return at[0] >= 0 && at[1] >= 0 && at[1] < at[0]; }
    QByteArray text() const
    {
        return QStringLiteral("low note %1 at %2, high note %3 at %4")
            .arg(level[0]).arg(at[0]).arg(level[1]).arg(at[1]).toLatin1();
    }
};

} // namespace

class TestContactsE2E : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeNotifications> m_notifications;
    SessionRig m_rig;
    StandInService *m_service = nullptr;
    std::unique_ptr<ProbedClient> m_ben;
    JackServer m_sharedJack;
    Headless m_anna;
    Headless m_carla;
    ClientWindow m_window;
    Controller *m_controller = nullptr;
    QQuickView *m_view = nullptr;

    ContactManager *contacts() const { return m_controller->contactManager(); }
    SessionManager *sessions() const { return m_controller->sessionManager(); }

    QQuickItem *item(const QString &name, QQuickItem *under = nullptr) const
    {
        return SceneSearch::findItem(under ? under : m_view->contentItem(), name);
    }

    // The visible row of the contacts page that shows the contact of that user.
    QQuickItem *rowFor(const QString &userId) const
    {
        std::function<QQuickItem *(QQuickItem *)> find = [&](QQuickItem *at) -> QQuickItem * {
            if (at->objectName() == QLatin1String("contactRow") && at->isVisible()) {
                auto *contact = qobject_cast<Contact *>(qvariant_cast<QObject *>(at->property("contact")));
                if (contact && contact->userId() == userId)
                    return at;
            }
            for (QQuickItem *child : at->childItems()) {
                if (QQuickItem *found = find(child))
                    return found;
            }
            return nullptr;
        };
        QQuickItem *page = item(QStringLiteral("contacts"));
        return page ? find(page) : nullptr;
    }

    static bool clickable(QQuickItem *target)
    {
        return target && target->isVisible() && target->isEnabled() && target->opacity() > 0.99;
    }

    void click(QQuickItem *item)
    {
        // Watched while the test waits: the contacts list makes its rows anew when its contacts change.
        const QPointer<QQuickItem> target(item);
        QVERIFY(target);
        QTRY_VERIFY2(!target || clickable(target), "gone before it could be clicked");
        QVERIFY2(target, "gone before it could be clicked");
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseMove(m_view, centre);
        QTest::qWait(50);
        QTest::mouseClick(m_view, Qt::LeftButton, Qt::NoModifier, centre);
    }

    QString presence(const QString &userId) const
    {
        Contact *contact = contacts()->contactWithUserId(userId);
        return contact ? contact->presence() : QString();
    }

    // The requests to a path (those with a query: to a path beginning so) made with a token.
    int requestsBy(const QString &token, const QString &path)
    {
        const QByteArray bearer = "Bearer " + token.toUtf8();
        int count = 0;
        for (const QJsonValue &value : m_service->requests()) {
            const QJsonObject entry = value.toObject();
            const QString logged = entry.value(QStringLiteral("path")).toString();
            if (StandInService::header(entry, "Authorization") == bearer
                && (logged == path || (path.endsWith(QLatin1Char('?')) && logged.startsWith(path))))
                ++count;
        }
        return count;
    }

    int postedWith(const QString &body) const
    {
        int count = 0;
        for (const FakeNotifications::Notification &posted : m_notifications->notifications()) {
            if (posted.body == body && posted.summary == QLatin1String("Tallowmere"))
                ++count;
        }
        return count;
    }

    // Listens to Ben's output stretch after stretch until done() holds after a stretch, then one
    // stretch more: a sound started by what done() waits for is in one of them. The stretches
    // follow one another within milliseconds, so no sound of half a second falls between them.
    Heard listenUntil(const std::function<bool()> &done, int timeoutMs = 30000)
    {
        Heard heard;
        QElapsedTimer clock;
        clock.start();
        int offset = 0;
        bool last = false;
        forever {
            const QJsonObject stretch = m_ben->sweep({kLowNote, kHighNote}, kStretchFrames, kWindowFrames);
            const QJsonArray levels = stretch.value(QStringLiteral("peak")).toArray();
            const QJsonArray at = stretch.value(QStringLiteral("at")).toArray();
            for (int i = 0; i < 2; ++i) {
                if (levels.at(i).toDouble() > heard.level[i]) {
                    heard.level[i] = levels.at(i).toDouble();
                    heard.at[i] = offset + at.at(i).toInt();
                }
            }
            offset += kStretchFrames / kWindowFrames;
            if (last || clock.elapsed() > timeoutMs) {
                qInfo("heard %s", heard.text().constData());
                return heard;
            }
            last = done();
        }
    }

    QObject *currentPage() const
    {
        QQuickItem *stack = item(QStringLiteral("pageStack"));
        return stack ? qvariant_cast<QObject *>(stack->property("currentItem")) : nullptr;
    }

    void signInBen()
    {
        m_controller->userManager()->signin(QStringLiteral("ben@example.org"), QStringLiteral("pw-ben-1"));
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->userManager()->user(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 15000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        // The notification server's bus comes before anything in this process uses a bus.
        m_notifications = std::make_unique<FakeNotifications>();
        QVERIFY(m_notifications->start());

        TALLOWMERE_START_SESSION_RIG(m_rig, "the contacts test");
        m_service = m_rig.service();

        m_anna.name = QStringLiteral("anna");
        m_carla.name = QStringLiteral("carla");
        // Anna starts without contacts; Carla is Ben's contact from the start.
        const QStringList anna = m_rig.createContacts({m_anna.name});
        const QStringList carlaAndBen = m_rig.createContacts({m_carla.name, QStringLiteral("ben")});
        QCOMPARE(anna.size(), 1);
        QCOMPARE(carlaAndBen.size(), 2);
        m_anna.id = anna[0];
        m_carla.id = carlaAndBen[0];
        const QString benId = carlaAndBen[1];
        for (Headless *client : {&m_anna, &m_carla})
            client->token = m_service->tokenFor(client->id);

        QString why;
        // Every JACK server first (see the session window test: libjack does not survive asking
        // for servers by name once the window's engine holds a client here).
        m_ben = std::make_unique<ProbedClient>(0, benId, QStringLiteral("ben"), QString());
        QVERIFY2(m_ben->startServer(&why), qPrintable(why));
        QVERIFY2(m_sharedJack.start(2, 2), m_sharedJack.output().constData());
        QVERIFY2(m_window.open(*m_ben, &why), qPrintable(why));
        m_controller = m_window.controller();
        m_view = m_window.view();
        signInBen();

        for (Headless *client : {&m_anna, &m_carla}) {
            QVERIFY2(client->start(m_sharedJack.name(), &why), qPrintable(why));
            client->signIn();
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 3, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(presence(m_carla.id), QStringLiteral("online"), 15000);
    }

    void cleanupTestCase()
    {
        m_window.close();
        m_view = nullptr;
        m_controller = nullptr;
        for (Headless *client : {&m_anna, &m_carla}) {
            client->process.stop();
            const QString fault = client->process.fault();
            QVERIFY2(fault.isEmpty(), qPrintable(client->name + QStringLiteral(": ") + fault));
        }
        if (m_ben)
            m_ben->stop();
        m_sharedJack.stop();
        m_service = nullptr;
        m_rig.stop();
        m_notifications.reset();
    }

    // A failed case leaves no session behind for the next one.
    void cleanup()
    {
        if (sessions()->activeSession()) {
            sessions()->leaveSession();
            m_anna.command(cmd(QStringLiteral("leave")));
            QTRY_VERIFY_WITH_TIMEOUT(!sessions()->activeSession(), 10000);
        }
    }

    // Anna asks by e-mail, Ben's badge shows it, he accepts from his notifications page, and
    // both lists hold the other, online.
    void requestAcceptedFromNotifications()
    {
        QVERIFY(!contacts()->contactWithUserId(m_anna.id));
        m_anna.command(cmd(QStringLiteral("request"), {{QStringLiteral("email"), QStringLiteral("ben@example.org")}}));

        QTRY_COMPARE_WITH_TIMEOUT(m_controller->notificationsManager()->badge(), 1, 15000);
        QQuickItem *bell = item(QStringLiteral("notificationsEntry"));
        QVERIFY(bell);
        QTRY_COMPARE(bell->property("badge").toInt(), 1);
        click(bell);
        QQuickItem *accept = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(clickable(accept = item(QStringLiteral("acceptButton"))), 10000);
        click(accept);

        QTRY_COMPARE_WITH_TIMEOUT(presence(m_anna.id), QStringLiteral("online"), 15000);
        QCOMPARE(contacts()->contactList().size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(m_anna.presenceOf(m_ben->userId()), QStringLiteral("online"), 15000);

        // Back on the contacts page, which shows Anna online; leaving the notifications marks
        // them seen.
        click(item(QStringLiteral("contactsEntry")));
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->notificationsManager()->badge(), 0, 10000);
        QTRY_VERIFY(rowFor(m_anna.id));
        QQuickItem *picture = item(QStringLiteral("contactPicture"), rowFor(m_anna.id));
        QVERIFY(picture);
        QCOMPARE(picture->property("online").toBool(), true);
    }

    // Anna signs out and in: Ben gets a desktop notification each time and hears the falling,
    // then the rising pair of notes.
    void presenceNotifiedAndHeard()
    {
        QVERIFY(m_controller->settingsManager()->notificateUserPresence());
        m_notifications->clear();
        m_anna.command(cmd(QStringLiteral("signout")));
        Heard heard = listenUntil([this] { return presence(m_anna.id) == QLatin1String("offline"); });
        QCOMPARE(presence(m_anna.id), QStringLiteral("offline"));
        QTRY_COMPARE(postedWith(QStringLiteral("anna is offline")), 1);
        QVERIFY2(heard.level[0] > ProbedClient::kHeard && heard.level[1] > ProbedClient::kHeard, heard.text());
        QVERIFY2(heard.falling(), heard.text());

        m_anna.signIn();
        heard = listenUntil([this] { return presence(m_anna.id) == QLatin1String("online"); });
        QCOMPARE(presence(m_anna.id), QStringLiteral("online"));
        QTRY_COMPARE(postedWith(QStringLiteral("anna is online")), 1);
        QVERIFY2(heard.level[0] > ProbedClient::kHeard && heard.level[1] > ProbedClient::kHeard, heard.text());
        QVERIFY2(heard.rising(), heard.text());
    }

    // In a session with Anna: Ben's contact list goes on following presence (Carla signs out and
    // in), his notifications are not fetched until the session ends, and no presence sound plays.
    void sessionPausesNotificationsOnly()
    {
        const QString token = m_controller->userManager()->token();
        QVERIFY(!token.isEmpty());
        const int annaFrom = m_anna.process.mark();
        sessions()->addToQueue(contacts()->contactWithUserId(m_anna.id));
        sessions()->createSession(QStringLiteral("Rehearsal"), QJsonObject{{QStringLiteral("video"), false}});
        QVERIFY(!m_anna.process.waitForEvent(QStringLiteral("invitationReceived"), annaFrom, 20000).isEmpty());
        m_anna.command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        QTRY_COMPARE_WITH_TIMEOUT(sessions()->participants().size(), 1, 40000);
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->calling(), 15000);
        QVERIFY(sessions()->activeSession());
        // The in-session flag comes with the polls too.
        QTRY_VERIFY_WITH_TIMEOUT(contacts()->contactWithUserId(m_anna.id)->inSession(), 15000);

        // A notifications fetch sent just before the session began may still be on its way.
        QTest::qWait(1000);
        const int notificationsFrom = requestsBy(token, QStringLiteral("/me/notifications?"));
        const int contactsFrom = requestsBy(token, QStringLiteral("/me/contacts"));
        m_notifications->clear();
        m_carla.command(cmd(QStringLiteral("signout")));
        Heard heard = listenUntil([this] { return presence(m_carla.id) == QLatin1String("offline"); });
        QCOMPARE(presence(m_carla.id), QStringLiteral("offline"));
        QTRY_COMPARE(postedWith(QStringLiteral("carla is offline")), 1);
        QVERIFY2(heard.level[0] < ProbedClient::kSilent && heard.level[1] < ProbedClient::kSilent, heard.text());
        m_carla.signIn();
        QTRY_COMPARE_WITH_TIMEOUT(presence(m_carla.id), QStringLiteral("online"), 15000);
        QVERIFY(sessions()->activeSession());
        QCOMPARE(requestsBy(token, QStringLiteral("/me/notifications?")), notificationsFrom);
        QVERIFY(requestsBy(token, QStringLiteral("/me/contacts")) >= contactsFrom + 2);

        sessions()->leaveSession();
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->activeSession(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(requestsBy(token, QStringLiteral("/me/notifications?")) > notificationsFrom, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!contacts()->contactWithUserId(m_anna.id)->inSession(), 15000);
        m_anna.command(cmd(QStringLiteral("leave")));
    }

    // Ben signs out: Anna's first poll after his channel closed shows him offline.
    void signOutSeenWithinOnePoll()
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);
        const int from = m_anna.process.mark();
        m_controller->userManager()->logout();
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 2, 10000);
        const int pollsBefore = requestsBy(m_anna.token, QStringLiteral("/me/contacts"));
        const QJsonObject seen = m_anna.process.waitForEvent(
            QStringLiteral("contactPresenceChanged"), from, 20000, [this](const QJsonObject &event) {
                return Headless::presenceIn(event, m_ben->userId()) == QLatin1String("offline");
            });
        QVERIFY2(!seen.isEmpty(), "anna does not see ben go offline");
        // The poll that saw it, and at most one sent since.
        QVERIFY(requestsBy(m_anna.token, QStringLiteral("/me/contacts")) <= pollsBefore + 2);
        // Nothing of Ben's contacts stays in his window after he signed out.
        QVERIFY(contacts()->contactList().isEmpty());

        signInBen();
        QTRY_COMPARE_WITH_TIMEOUT(presence(m_anna.id), QStringLiteral("online"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(m_anna.presenceOf(m_ben->userId()), QStringLiteral("online"), 15000);
    }

    // Ben queues Anna from his contacts page, then deletes her there: the queue is empty at once,
    // and the contact leaves both lists.
    void deletingQueuedContactEmptiesQueue()
    {
        click(item(QStringLiteral("contactsEntry")));
        QTRY_VERIFY_WITH_TIMEOUT(rowFor(m_anna.id), 10000);
        click(rowFor(m_anna.id));
        QTRY_COMPARE(sessions()->queue().size(), 1);
        QCOMPARE(sessions()->queue().first()->userId(), m_anna.id);

        click(item(QStringLiteral("deleteButton"), rowFor(m_anna.id)));
        QQuickItem *yes = nullptr;
        QTRY_VERIFY(clickable(yes = item(QStringLiteral("yesButton"))));
        click(yes);
        QTRY_VERIFY(sessions()->queue().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!contacts()->contactWithUserId(m_anna.id), 15000);
        QTRY_VERIFY(!rowFor(m_anna.id));
        // The list makes its rows anew when its contacts change: Carla's comes back with them.
        QTRY_VERIFY(rowFor(m_carla.id));
        bool listed = true;
        QTRY_VERIFY_WITH_TIMEOUT((m_anna.presenceOf(m_ben->userId(), &listed), !listed), 15000);
    }
};

QTEST_MAIN(TestContactsE2E)
#include "tst_contactse2e.moc"
