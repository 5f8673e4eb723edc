#include "AudioManager.h"
#include "ClientWindow.h"
#include "Contact.h"
#include "ContactManager.h"
#include "Controller.h"
#include "FakeNotifications.h"
#include "Participant.h"
#include "ProbedClient.h"
#include "SceneSearch.h"
#include "SessionManager.h"
#include "SessionRig.h"
#include "SettingsManager.h"
#include "StallProbe.h"
#include "AudioKernel.h"
#include "AudioPlayer.h"
#include "User.h"
#include "WavTrack.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlContext>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

#include <memory>

// A session held from the application window. Inside a network namespace of its own: the
// stand-in service, coturn, and three clients each on a JACK dummy server with a probe that plays
// the client's tone into its input and listens to its output. Anna is the application window in
// this process, on the test's own X server; Ben and Carla are client processes without a window
// (tests/session/session_client.cpp). The test uses Anna's window as she would, with clicks and
// keys on its items, and judges by ear (the probes) what she and the others hear. The pages are
// photographed into the build tree (screenshots/window-*.png). A stall probe on this (the GUI)
// thread reports, for each step the user takes, the longest time the window did not answer.
namespace {

// The calling sound is two tones at once; the default ringtone is a melody (call-sound-2).
const QList<double> kCallingTones{440.0, 480.0};
const QList<double> kRingtoneNotes{587.33, 739.99, 880.0, 1174.66};

} // namespace

class TestSessionWindow : public QObject
{
    Q_OBJECT

private:
    SessionRig m_rig;
    std::unique_ptr<FakeNotifications> m_notifications;
    StandInService *m_service = nullptr;
    std::unique_ptr<ProbedClient> m_clients[3];
    ClientWindow m_window;
    Controller *m_controller = nullptr;
    QQuickView *m_view = nullptr;
    QString m_folder = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");
    StallProbe m_probe;
    QElapsedTimer m_step;

    // A step the user takes starts now: the probe and the clock start over.
    void stepStarted()
    {
        m_probe.reset();
        m_step.start();
    }

    // What the step cost the window: its longest stall, and the time since the click, which the
    // caller takes when the next page is there.
    void stepDone(const char *step, qint64 toNextPage = -1)
    {
        // The probe's timer has to fire once more to count a stall that ended just now.
        const int firings = m_probe.firings();
        QTRY_VERIFY(m_probe.firings() > firings);
        if (toNextPage >= 0)
            qInfo("stall probe: %s: longest stall %lld ms, next page after %lld ms", step,
                  static_cast<long long>(m_probe.longestStall()), static_cast<long long>(toNextPage));
        else
            qInfo("stall probe: %s: longest stall %lld ms", step, static_cast<long long>(m_probe.longestStall()));
    }

    ProbedClient &a() { return *m_clients[0]; }
    ProbedClient &b() { return *m_clients[1]; }
    ProbedClient &c() { return *m_clients[2]; }
    SessionManager *sessions() const { return m_controller->sessionManager(); }

    static QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
    {
        QJsonObject command = more;
        command.insert(QStringLiteral("cmd"), name);
        return command;
    }

    // Items by name, also those a repeater made (they are the scene's children, not the
    // repeater's objects).
    static QQuickItem *findItem(QQuickItem *root, const QString &name)
    {
        if (QQuickItem *found = SceneSearch::findItem(root, name))
            return found;
        return root ? root->findChild<QQuickItem *>(name) : nullptr;
    }

    QQuickItem *item(const QString &name, QQuickItem *under = nullptr) const
    {
        return findItem(under ? under : m_view->rootObject(), name);
    }

    // The window's own overlay holds the dialogs.
    QQuickItem *overlayItem(const QString &name) const
    {
        return findItem(m_view->contentItem(), name);
    }

    bool clickable(QQuickItem *target) const
    {
        return target && target->isVisible() && target->isEnabled() && target->opacity() > 0.99;
    }

    void click(QQuickItem *item)
    {
        // Watched while the test waits: the contacts list makes its rows anew when its contacts
        // change, and a row found a moment earlier may be gone by the time it is clicked (its
        // successor stands where it stood).
        const QPointer<QQuickItem> target(item);
        QVERIFY(target);
        QTRY_VERIFY2(!target || clickable(target), "gone before it could be clicked");
        QVERIFY2(target, "gone before it could be clicked");
        // The bars slide; a moved pointer keeps them shown.
        QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseMove(m_view, centre);
        QTest::qWait(50);
        if (target)
            centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(m_view, Qt::LeftButton, Qt::NoModifier, centre);
    }

    void type(const char *field, const QString &text)
    {
        QQuickItem *target = item(QLatin1String(field));
        QVERIFY2(target, field);
        click(target);
        for (const QChar ch : text)
            QTest::keyClick(m_view, ch.toLatin1());
    }

    void photograph(const QString &name)
    {
        QTest::qWait(500);
        const QString path = m_folder + QStringLiteral("/window-") + name + QStringLiteral(".png");
        QVERIFY(m_view->grabWindow().save(path));
        qInfo("saved %s", qPrintable(path));
    }

    QObject *currentPage() const
    {
        QQuickItem *stack = item(QStringLiteral("pageStack"));
        return stack ? qvariant_cast<QObject *>(stack->property("currentItem")) : nullptr;
    }

    // The actions Anna's client sent over the signalling channel, oldest first.
    QStringList sentByAnna()
    {
        QStringList actions;
        for (const QJsonValue &entry : m_service->frames()) {
            const QJsonObject frame = entry.toObject();
            if (frame.value(QStringLiteral("user_id")).toString() != a().userId())
                continue;
            actions.append(QJsonDocument::fromJson(frame.value(QStringLiteral("text")).toString().toUtf8())
                               .object().value(QStringLiteral("action")).toString());
        }
        return actions;
    }

    // Anna's contact for a user, from her contact list (its polls bring every contact the service
    // made for her).
    Contact *contactFor(ProbedClient &client)
    {
        ContactManager *contacts = m_controller->contactManager();
        (void)QTest::qWaitFor([&] { return contacts->contactWithUserId(client.userId()) != nullptr; }, 15000);
        return contacts->contactWithUserId(client.userId());
    }

    // Waits until the probe hears any of the frequencies (expect true) or none of them.
    static bool hearsAny(ProbedClient &client, const QList<double> &frequencies, bool expect, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        double level = 0.0;
        do {
            level = client.heardAny(frequencies);
            if (expect ? level > ProbedClient::kHeard : level < ProbedClient::kSilent)
                return true;
        } while (clock.elapsed() < timeoutMs);
        qWarning("heard %f", level);
        return false;
    }

    // Left and right of a tone until the wanted side is heard alone (0 both, 1 left, 2 right).
    static bool routedTo(ProbedClient &client, double frequency, int route)
    {
        QElapsedTimer clock;
        clock.start();
        double left = 0.0;
        double right = 0.0;
        while (clock.elapsed() < 15000) {
            client.listen(&left, &right, frequency);
            const bool l = left > ProbedClient::kHeard;
            const bool r = right > ProbedClient::kHeard;
            if ((route == 0 && l && r) || (route == 1 && l && right < ProbedClient::kSilent)
                || (route == 2 && r && left < ProbedClient::kSilent))
                return true;
        }
        qWarning("route %d: left %f right %f", route, left, right);
        return false;
    }

    void leaveEverything()
    {
        if (sessions()->activeSession())
            sessions()->leaveSession();
        for (int i = 1; i < 3; ++i) {
            m_clients[i]->command(cmd(QStringLiteral("leave")));
            m_clients[i]->command(cmd(QStringLiteral("reject")));
            m_clients[i]->command(cmd(QStringLiteral("clearqueue")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->activeSession(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QDir().mkpath(m_folder);
        // The notification server's bus comes before anything in this process uses a bus.
        m_notifications = std::make_unique<FakeNotifications>();
        QVERIFY(m_notifications->start());

        TALLOWMERE_START_SESSION_RIG(m_rig, "the windowed session test");
        m_service = m_rig.service();

        const QString names[3] = {QStringLiteral("anna"), QStringLiteral("ben"), QStringLiteral("carla")};
        const QStringList ids = m_rig.createContacts({names[0], names[1], names[2]});
        QCOMPARE(ids.size(), 3);
        for (int i = 0; i < 3; ++i)
            m_clients[i] = std::make_unique<ProbedClient>(i, ids[i], names[i], m_service->tokenFor(ids[i]));

        QString why;
        // Every JACK server first: starting one asks the servers by name from this process, which
        // libjack does not survive once Anna's engine holds a client of her server here.
        for (auto &client : m_clients)
            QVERIFY2(client->startServer(&why), qPrintable(why));
        // Anna's window in this process, pointed at her server, home and probe.
        QVERIFY2(m_window.open(a(), &why), qPrintable(why));
        m_controller = m_window.controller();
        m_view = m_window.view();

        // Anna signs in through the login page.
        m_probe.start();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("loginPage"))), 10000);
        type("signinEmail", QStringLiteral("anna@example.org"));
        type("signinPassword", QStringLiteral("pw-anna-1"));
        stepStarted();
        QTest::keyClick(m_view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 15000);
        stepDone("sign-in", m_step.elapsed());

        for (int i = 1; i < 3; ++i) {
            QVERIFY2(m_clients[i]->startProcess(&why), qPrintable(why));
            m_clients[i]->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), m_clients[i]->userId()},
                                                                 {QStringLiteral("name"), m_clients[i]->name()},
                                                                 {QStringLiteral("token"), m_clients[i]->token()}}));
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 3, 15000);
    }

    void cleanupTestCase()
    {
        m_window.close();
        m_view = nullptr;
        m_controller = nullptr;
        for (auto &client : m_clients) {
            if (!client)
                continue;
            client->stop();
            if (client.get() != m_clients[0].get()) {
                const QString fault = client->fault();
                QVERIFY2(fault.isEmpty(), qPrintable(client->name() + QStringLiteral(": ") + fault));
            }
            client.reset();
        }
        m_service = nullptr;
        m_rig.stop();
        m_notifications.reset();
    }

    void init()
    {
        leaveEverything();
    }

    void sessionFromTheWindow()
    {
        photograph(QStringLiteral("welcome"));
        // Ben into the queue with a click on his row of the contacts page; the queue replaces the
        // welcome panel.
        QVERIFY(contactFor(b()));
        QQuickItem *benRow = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((benRow = SceneSearch::findRow(m_view->rootObject(), QStringLiteral("contactRow"), b().name())), 15000);
        click(benRow);
        QTRY_COMPARE(sessions()->queue(), QList<Contact *>{contactFor(b())});
        QTRY_VERIFY(clickable(item(QStringLiteral("audioSessionButton"))));
        photograph(QStringLiteral("queue"));

        const int bFrom = b().mark();
        stepStarted();
        click(item(QStringLiteral("audioSessionButton")));
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("sessionPage"))), 15000);
        stepDone("AUDIO SESSION", m_step.elapsed());
        QTRY_COMPARE_WITH_TIMEOUT(item(QStringLiteral("sessionTitle"))->property("text").toString(),
                                  QStringLiteral("Calling..."), 15000);
        QVERIFY2(hearsAny(a(), kCallingTones, true),
                 qPrintable(QStringLiteral("the calling sound is not heard; the page plays it: %1, the player: %2")
                                .arg(item(QStringLiteral("sessionPage"))->property("callingSoundPlaying").toBool())
                                .arg(m_controller->kernel()->audioPlayer()->isPlaying(QStringLiteral("qrc:/sounds/calling-sound.wav")))));

        // Ben answers: the calling sound stops and his tile appears.
        QVERIFY(!b().waitFor(QStringLiteral("invitationReceived"), bFrom, 15000).isEmpty());
        b().command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        QTRY_VERIFY_WITH_TIMEOUT(sessions()->participants().size() == 1, 40000);
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("tile1")) && item(QStringLiteral("tile1"))->isVisible(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->calling(), 15000);
        QVERIFY2(hearsAny(a(), kCallingTones, false), "the calling sound goes on");
        QVERIFY2(a().hears(b().tone(), true), "anna does not hear ben");
        QVERIFY2(b().hears(a().tone(), true), "ben does not hear anna");

        // The mixer: Ben's gain at the bottom silences him, at the top he is back.
        click(item(QStringLiteral("mixerButton")));
        QQuickItem *benTrack = item(QStringLiteral("track2"));
        QVERIFY(benTrack);
        QQuickItem *slider = item(QStringLiteral("gainSlider"), benTrack);
        QTRY_VERIFY(clickable(slider));
        photograph(QStringLiteral("session-mixer"));
        const QPointF top = slider->mapToScene(QPointF(slider->width() / 2, 2));
        const QPointF bottom = slider->mapToScene(QPointF(slider->width() / 2, slider->height() - 1));
        const QPointF handle = slider->mapToScene(QPointF(slider->width() / 2, slider->height() * (1 - 1 / 1.5)));
        QTest::mousePress(m_view, Qt::LeftButton, Qt::NoModifier, handle.toPoint());
        QTest::mouseMove(m_view, ((handle + bottom) / 2).toPoint());
        QTest::mouseMove(m_view, (bottom + QPointF(0, 20)).toPoint());
        QTest::mouseRelease(m_view, Qt::LeftButton, Qt::NoModifier, (bottom + QPointF(0, 20)).toPoint());
        Participant *ben = sessions()->participants().value(0);
        QVERIFY(ben);
        QTRY_COMPARE(ben->gain(), 0.0f);
        QVERIFY2(a().hears(b().tone(), false), "ben is heard at gain 0");
        QTest::mousePress(m_view, Qt::LeftButton, Qt::NoModifier, bottom.toPoint());
        QTest::mouseMove(m_view, ((top + bottom) / 2).toPoint());
        QTest::mouseMove(m_view, (top - QPointF(0, 20)).toPoint());
        QTest::mouseRelease(m_view, Qt::LeftButton, Qt::NoModifier, (top - QPointF(0, 20)).toPoint());
        QTRY_VERIFY(ben->gain() > 1.4f);
        QVERIFY2(a().hears(b().tone(), true), "ben is not heard after his gain came back");

        // Anna mutes herself: Ben no longer hears her.
        QQuickItem *ownTrack = item(QStringLiteral("track1"));
        click(item(QStringLiteral("muteButton"), ownTrack));
        QVERIFY(sessions()->self()->muted());
        QVERIFY2(b().hears(a().tone(), false), "ben hears anna while she is muted");
        click(item(QStringLiteral("muteButton"), ownTrack));
        QVERIFY2(b().hears(a().tone(), true), "ben does not hear anna after she unmuted");

        // The monitor lets Anna hear herself.
        QVERIFY(a().hears(a().tone(), false));
        click(item(QStringLiteral("monitorButton"), ownTrack));
        QVERIFY2(a().hears(a().tone(), true), "anna does not hear herself with the monitor on");
        click(item(QStringLiteral("monitorButton"), ownTrack));
        QVERIFY(a().hears(a().tone(), false));

        // Ben's route: left, right, both.
        QQuickItem *route = item(QStringLiteral("routeButton"), benTrack);
        for (int expected : {1, 2, 0}) {
            click(route);
            QTRY_COMPARE(ben->route(), expected);
            QVERIFY(routedTo(a(), b().tone(), expected));
        }

        // The session's settings show the devices the session runs on.
        stepStarted();
        click(item(QStringLiteral("settingsButton")));
        QQuickItem *audioSettings = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((audioSettings = overlayItem(QStringLiteral("sessionAudioSettings"))), 5000);
        stepDone("session settings", m_step.elapsed());
        QQuickItem *inputDevice = item(QStringLiteral("inputDevice"), audioSettings);
        QVERIFY(inputDevice);
        QTRY_COMPARE(inputDevice->property("displayText").toString(), QStringLiteral("system"));
        QVERIFY(!item(QStringLiteral("testInput"), audioSettings)->isVisible());
        photograph(QStringLiteral("session-settings"));
        click(overlayItem(QStringLiteral("settingsOkButton")));
        QTRY_VERIFY(!overlayItem(QStringLiteral("sessionAudioSettings")));

        // Three seconds of recording: two takes of equal length.
        const QDir recordings(QDir::homePath() + QStringLiteral("/Documents/Tallowmere/Recordings"));
        const QStringList before = recordings.entryList({QStringLiteral("*.wav")}, QDir::Files);
        click(item(QStringLiteral("recordButton")));
        QTRY_VERIFY(clickable(item(QStringLiteral("recordingPanel"))));
        QTest::qWait(3000);
        photograph(QStringLiteral("session-recording"));
        stepStarted();
        click(item(QStringLiteral("recordButton")));
        QStringList takes;
        QTRY_VERIFY_WITH_TIMEOUT((takes = recordings.entryList({QStringLiteral("*.wav")}, QDir::Files)).size() == before.size() + 2, 10000);
        stepDone("stop recording");
        for (const QString &old : before)
            takes.removeAll(old);
        QCOMPARE(takes.size(), 2);
        const WavTrack first = WavTrack::read(recordings.filePath(takes.at(0)));
        const WavTrack second = WavTrack::read(recordings.filePath(takes.at(1)));
        QVERIFY(first.samples.size() >= size_t(2 * 48000 * 2.5));
        QCOMPARE(first.samples.size(), second.samples.size());

        // Carla joins: the invite button was there for the third person and goes with her.
        QQuickItem *invite = item(QStringLiteral("inviteButton"));
        QVERIFY(invite->isEnabled());
        const int cFrom = c().mark();
        click(invite);
        QQuickItem *carlaRow = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((carlaRow = SceneSearch::findRow(m_view->contentItem(), QStringLiteral("pickerRow"), c().name())), 15000);
        photograph(QStringLiteral("invite-picker"));
        click(carlaRow);
        click(overlayItem(QStringLiteral("confirmButton")));
        QVERIFY(!c().waitFor(QStringLiteral("invitationReceived"), cFrom, 15000).isEmpty());
        c().command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("tile2")) && item(QStringLiteral("tile2"))->isVisible(), 15000);
        QTRY_VERIFY(!invite->isEnabled());
        QVERIFY2(a().hears(c().tone(), true), "anna does not hear carla");
        photograph(QStringLiteral("session-three"));

        // Leave.
        m_service->clearFrames();
        stepStarted();
        click(item(QStringLiteral("leaveButton")));
        QTRY_VERIFY_WITH_TIMEOUT(sentByAnna().contains(QStringLiteral("leave_session")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 10000);
        stepDone("leave", m_step.elapsed());
        leaveEverything();
    }

    // Anna accepts Ben's call from the invitation dialog: the window shows at once that the
    // session is under way, then the session page.
    void acceptFromTheWindow()
    {
        m_service->clearFrames();
        b().command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), a().userId()}, {QStringLiteral("name"), a().name()}}));
        b().command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                                   {QStringLiteral("video"), false}}));
        QTRY_VERIFY_WITH_TIMEOUT(clickable(overlayItem(QStringLiteral("acceptAudioButton"))), 15000);
        stepStarted();
        click(overlayItem(QStringLiteral("acceptAudioButton")));
        QTRY_VERIFY_WITH_TIMEOUT(currentPage() == item(QStringLiteral("sessionPage"))
                                     || item(QStringLiteral("startingOverlay"))->isVisible(), 15000);
        const qint64 feedback = m_step.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("sessionPage"))), 15000);
        const qint64 page = m_step.elapsed();
        stepDone("accept", page);
        qInfo("stall probe: accept: feedback after %lld ms", static_cast<long long>(feedback));
        QTRY_VERIFY_WITH_TIMEOUT(sentByAnna().contains(QStringLiteral("join_session")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("startingOverlay"))->isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(sessions()->participants().size() == 1, 40000);
        QVERIFY2(a().hears(b().tone(), true), "anna does not hear ben");

        stepStarted();
        click(item(QStringLiteral("leaveButton")));
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 10000);
        stepDone("leave", m_step.elapsed());
        leaveEverything();
    }

    void invitationRings_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::addColumn<bool>("video");
        QTest::newRow("notifications on, video offered") << true << true;
        QTest::newRow("notifications off, audio only") << false << false;
    }

    void invitationRings()
    {
        QFETCH(bool, notify);
        QFETCH(bool, video);
        m_controller->settingsManager()->setNotificateSessionInvitation(notify);
        m_notifications->clear();
        m_service->clearFrames();

        b().command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), a().userId()}, {QStringLiteral("name"), a().name()}}));
        b().command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                                   {QStringLiteral("video"), video}}));
        QTRY_VERIFY_WITH_TIMEOUT(overlayItem(QStringLiteral("acceptAudioButton"))
                                     && overlayItem(QStringLiteral("acceptAudioButton"))->isVisible(), 15000);
        QCOMPARE(overlayItem(QStringLiteral("acceptVideoButton"))->isVisible(), video);
        QVERIFY2(hearsAny(a(), kRingtoneNotes, true), "the invitation does not ring");
        photograph(video ? QStringLiteral("invitation-video") : QStringLiteral("invitation-audio"));
        if (notify) {
            QVERIFY(m_notifications->waitFor(1, 5000));
        } else {
            QTest::qWait(500);
        }
        const auto posted = m_notifications->notifications();
        QCOMPARE(posted.size(), notify ? 1 : 0);
        if (notify)
            QCOMPARE(posted.first().body, QStringLiteral("ben is inviting for a video session"));

        // Escape rejects: the ringing stops and the service hears the rejection.
        QTRY_VERIFY(overlayItem(QStringLiteral("acceptAudioButton"))->hasActiveFocus());
        // Without a window manager on the test's X server nobody hands the keyboard back to the
        // window once it lost it; the test does, as a window manager would.
        if (QGuiApplication::focusWindow() != m_view) {
            QWindowSystemInterface::handleWindowActivated(m_view, Qt::ActiveWindowFocusReason);
            QWindowSystemInterface::flushWindowSystemEvents();
        }
        QTRY_COMPARE(QGuiApplication::focusWindow(), static_cast<QWindow *>(m_view));
        QTRY_VERIFY(overlayItem(QStringLiteral("acceptAudioButton"))->hasActiveFocus());
        QTest::keyClick(m_view, Qt::Key_Escape);
        QTRY_VERIFY2_WITH_TIMEOUT(sentByAnna().contains(QStringLiteral("reject_invitation")),
                                  qPrintable(sentByAnna().join(QLatin1Char(' '))), 10000);
        QVERIFY2(hearsAny(a(), kRingtoneNotes, false), "the ringtone goes on after the rejection");
        QTRY_VERIFY(!overlayItem(QStringLiteral("acceptAudioButton")));
        leaveEverything();
    }
};

QTEST_MAIN(TestSessionWindow)
#include "tst_sessionwindow.moc"
