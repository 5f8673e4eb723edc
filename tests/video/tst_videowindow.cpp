// Video in the application window, judged by eye. Inside a network namespace of the test's own
// (only loopback): the stand-in service, coturn, and three clients each on a JACK dummy server with
// the test camera. Anna is the application window in this process, on the test's X server; Ben and
// Carla are client processes without a window on the same X server, so that Ben can share one of
// its screens. Each camera paints its moving test picture on a ground colour of its own, and each
// screen of the display is painted a colour of its own: a screenshot taken from the X server
// then tells whose picture a tile shows. The shots are kept in the build tree
// (screenshots/videowindow-*.png).

#include "CameraManager.h"
#include "ClientWindow.h"
#include "Controller.h"
#include "FrameStamp.h"
#include "Logger.h"
#include "Participant.h"
#include "ProbedClient.h"
#include "SceneSearch.h"
#include "SessionManager.h"
#include "SessionRig.h"
#include "XScreenColours.h"
#include "XScreenGrab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>

namespace {

// The ground of each camera's test picture, far from the page's grey, from each other and from
// the two screens' colours.
const QRgb kAnnaGround = qRgb(0xE0, 0xC0, 0x20);
const QRgb kBenGround = qRgb(0x20, 0xC0, 0x40);
const QRgb kCarlaGround = qRgb(0xC0, 0x40, 0xC0);
const QRgb kPageGrey = qRgb(0x42, 0x42, 0x42);
// Camera pictures pass through YUV 4:2:2, and Ben's through H.264 as well.
constexpr int kVideoTolerance = 30;
// The screen Ben shares: the second one, so that Anna's window is not in the picture.
constexpr int kSharedScreen = 1;

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

QString hex(QRgb colour)
{
    return QString::number(colour & 0xFFFFFF, 16).rightJustified(6, QLatin1Char('0'));
}

// The share of the pixels of the area that show the colour.
double share(const QImage &image, const QRect &area, QRgb colour, int tolerance)
{
    const QRect inside = area & image.rect();
    if (inside.isEmpty())
        return 0.0;
    qint64 matching = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x)
            matching += XScreenColours::near(row[x], colour, tolerance) ? 1 : 0;
    }
    return double(matching) / (qint64(inside.width()) * inside.height());
}

// Pixels of the area that differ clearly between two shots.
int changed(const QImage &a, const QImage &b, const QRect &area)
{
    const QRect inside = area & a.rect() & b.rect();
    int count = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const QRgb *ra = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *rb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += XScreenColours::near(ra[x], rb[x], 40) ? 0 : 1;
    }
    return count;
}

} // namespace

// A helper's failed check ends only the helper; this ends the test function with it.
#define STEP(call)                          \
    do {                                    \
        call;                               \
        if (QTest::currentTestFailed())     \
            return;                         \
    } while (false)

// Waits for what the screen shows by the clock: a QTRY loop counts its steps, and each step's
// screenshot takes a good part of a second on a loaded machine, so its time-out grew to minutes
// and a test function ran out of time before the check could say what the tile showed.
#define WAIT_VERIFY2(condition, description, timeoutMs)                             \
    QVERIFY2(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, timeoutMs), \
             description)

class TestVideoWindow : public QObject
{
    Q_OBJECT

private:
    SessionRig m_rig;
    StandInService *m_service = nullptr;
    std::unique_ptr<ProbedClient> m_anna;
    std::unique_ptr<ProbedClient> m_ben;
    std::unique_ptr<ProbedClient> m_carla;
    ClientWindow m_window;
    Controller *m_controller = nullptr;
    QQuickView *m_view = nullptr;
    QString m_folder = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");
    QImage m_last;
    QElapsedTimer m_accepted;

    SessionManager *sessions() const { return m_controller->sessionManager(); }

    QQuickItem *item(const QString &name, QQuickItem *under = nullptr) const
    {
        return SceneSearch::findItem(under ? under : m_view->rootObject(), name);
    }

    QObject *currentPage() const
    {
        QQuickItem *stack = item(QStringLiteral("pageStack"));
        return stack ? qvariant_cast<QObject *>(stack->property("currentItem")) : nullptr;
    }

    bool clickable(QQuickItem *target) const
    {
        return target && target->isVisible() && target->isEnabled() && target->opacity() > 0.99;
    }

    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QRectF at = SceneSearch::whenStill(item, 300, 15000);
        QVERIFY2(!at.isEmpty(), "never clickable and still, or gone");
        const QPoint centre = at.center().toPoint();
        QTest::mouseMove(m_view, centre);
        QTest::qWait(50);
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

    // The tile's middle: clear of the bars (80 pixels each), of the overlay at the top right and
    // of the letterbox a fitted 4:3 picture leaves in a tall tile.
    QRect middle(int tile) const
    {
        QQuickItem *t = item(QStringLiteral("tile") + QString::number(tile));
        if (!t)
            return QRect();
        const QRect r = t->mapRectToScene(QRectF(0, 0, t->width(), t->height())).toRect();
        return QRect(r.x() + r.width() / 10, r.y() + r.height() / 2 - 100, r.width() * 6 / 10, 200);
    }

    // A band just under the top bar, beside the overlay: picture when cropped to fill, the page
    // when a 4:3 picture is fitted into a tall tile.
    QRect band(int tile) const
    {
        QQuickItem *t = item(QStringLiteral("tile") + QString::number(tile));
        if (!t)
            return QRect();
        const QRect r = t->mapRectToScene(QRectF(0, 0, t->width(), t->height())).toRect();
        return QRect(r.x() + r.width() / 10, r.y() + 90, r.width() / 2, 40);
    }

    QImage shot()
    {
        m_last = XScreenGrab::window(m_view);
        return m_last;
    }

    // Whether the area shows a picture of that ground colour now.
    bool shows(int tile, QRgb ground)
    {
        return share(shot(), middle(tile), ground, kVideoTolerance) > 0.6;
    }

    // The person's picture and name on the page's grey, without any video.
    bool showsPictureAndName(int tile)
    {
        const QImage image = shot();
        const QRect area = middle(tile);
        return share(image, area, kPageGrey, 8) > 0.6 && share(image, area, kAnnaGround, kVideoTolerance) < 0.01
            && share(image, area, kBenGround, kVideoTolerance) < 0.01
            && share(image, area, kCarlaGround, kVideoTolerance) < 0.01
            && share(image, area, XScreenColours::twoColours().at(kSharedScreen), kVideoTolerance) < 0.01;
    }

    // Whether the tile's picture moves: a later shot differs from this one. Cropped to fill, a
    // tile may show none of the ball's way, but the stamp along the picture's top changes with
    // every picture, darkened under the top bar (its first 20 rows, above the title).
    bool moves(int tile)
    {
        QQuickItem *t = item(QStringLiteral("tile") + QString::number(tile));
        if (!t)
            return false;
        const QRect r = t->mapRectToScene(QRectF(0, 0, t->width(), t->height())).toRect();
        const QRect stamp(r.x(), r.y(), r.width(), 20);
        const QImage first = shot();
        return QTest::qWaitFor([&] {
            const QImage later = shot();
            return changed(first, later, stamp) + changed(first, later, middle(tile)) > 100;
        }, 5000);
    }

    // What the tile showed in the last shot. QVERIFY2 asks for this whether the check failed or
    // not; the shot is kept beside the others, to look at when it failed.
    QString describe(int tile)
    {
        const QRect area = middle(tile);
        m_last.save(m_folder + QStringLiteral("/videowindow-last-tile") + QString::number(tile) + QStringLiteral(".png"));
        return QStringLiteral("tile %1 %2,%3 %4x%5: grey %6, Anna's ground %7, Ben's ground %8, shared screen %9")
            .arg(tile).arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())
            .arg(share(m_last, area, kPageGrey, 8))
            .arg(share(m_last, area, kAnnaGround, kVideoTolerance))
            .arg(share(m_last, area, kBenGround, kVideoTolerance))
            .arg(share(m_last, area, XScreenColours::twoColours().at(kSharedScreen), kVideoTolerance));
    }

    void keep(const QString &name)
    {
        const QString path = m_folder + QStringLiteral("/videowindow-") + name + QStringLiteral(".png");
        QVERIFY(shot().save(path));
        qInfo("saved %s", qPrintable(path));
    }

    // Fitted whole, Ben's picture carries its stamp on screen: the age of the pictures on the
    // X server, from his camera through the network, the decoder and the window's drawing. Told,
    // not judged: a sanitized build on a busy machine says little about a release build.
    void measureDelay()
    {
        QQuickItem *video = item(QStringLiteral("tileVideo"), item(QStringLiteral("tile1")));
        QVERIFY(video);
        const QRect drawn = video->mapRectToScene(video->property("contentRect").toRectF()).toAlignedRect();
        // Shots from a thread of their own: the window presents and draws on this thread's event
        // loop, which the grabs would otherwise hold up.
        QList<int> ages;
        QList<int> frames;
        const WId window = m_view->winId();
        std::thread grabber([&] {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 3000) {
                const QImage picture = XScreenGrab::window(window).copy(drawn).scaled(640, 480, Qt::IgnoreAspectRatio,
                                                                                       Qt::SmoothTransformation);
                const FrameStamp::Stamp stamp = FrameStamp::read(picture);
                if (!stamp.valid)
                    continue;
                ages.append(FrameStamp::ageMillis(stamp.millis));
                if (!frames.contains(stamp.frame))
                    frames.append(stamp.frame);
            }
        });
        QTest::qWait(3100);
        grabber.join();
        QVERIFY2(frames.size() > 1, "no moving stamp is readable on screen");
        std::sort(ages.begin(), ages.end());
        qInfo("Ben's camera on Anna's screen: %d shots, %d distinct pictures in 3 s, age median %d ms, "
              "95th percentile %d ms",
              int(ages.size()), int(frames.size()), ages.at(ages.size() / 2), ages.at(std::min(int(ages.size()) - 1, int(ages.size() * 0.95))));
    }

    Contact *annasContactFor(ProbedClient &client)
    {
        ContactManager *contacts = m_controller->contactManager();
        (void)QTest::qWaitFor([&] { return contacts->contactWithUserId(client.userId()) != nullptr; }, 15000);
        return contacts->contactWithUserId(client.userId());
    }

    // Anna queues the others from her contacts page and starts a session from the queue; they
    // accept.
    void startSession(bool video, const QList<ProbedClient *> &invitees)
    {
        for (ProbedClient *invitee : invitees) {
            QVERIFY(annasContactFor(*invitee));
            QQuickItem *row = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((row = SceneSearch::findRow(m_view->rootObject(), QStringLiteral("contactRow"), invitee->name())), 15000);
            click(row);
        }
        QTRY_COMPARE(sessions()->queue().size(), invitees.size());
        const QString button = video ? QStringLiteral("videoSessionButton") : QStringLiteral("audioSessionButton");
        QTRY_VERIFY(clickable(item(button)));
        QList<int> from;
        for (ProbedClient *invitee : invitees)
            from.append(invitee->mark());
        click(item(button));
        for (int i = 0; i < invitees.size(); ++i) {
            // Said on failure: whether the click started a call at all, and what the service holds.
            QVERIFY2(!invitees[i]->waitFor(QStringLiteral("invitationReceived"), from[i], 30000).isEmpty(),
                     qPrintable(QStringLiteral("%1 got no invitation; Anna calling %2, page %3, service sessions %4; Anna's log ends:\n%5")
                                    .arg(invitees[i]->name())
                                    .arg(sessions()->calling())
                                    .arg(currentPage() ? currentPage()->objectName() : QStringLiteral("none"))
                                    .arg(QString::fromUtf8(QJsonDocument(m_service->state().value(QStringLiteral("sessions")).toArray()).toJson(QJsonDocument::Compact)))
                                    .arg(Logger::instance()->console().right(1500))));
            invitees[i]->command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), video}}));
        }
        m_accepted.start();
        QTRY_COMPARE_WITH_TIMEOUT(sessions()->participants().size(), invitees.size(), 40000);
        qInfo("joined %lld ms after the last one accepted", m_accepted.elapsed());
        const QString last = QStringLiteral("tile") + QString::number(invitees.size());
        QTRY_VERIFY_WITH_TIMEOUT(item(last) && item(last)->isVisible(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->calling(), 15000);
    }
    void startSession(bool video) { startSession(video, {m_ben.get()}); }

    // Whether viewer (a client without a window) shows pictures of peer.
    // The tile of a person in Anna's window, or -1.
    int tileOf(const ProbedClient &client)
    {
        const QList<Participant *> participants = sessions()->participants();
        for (int i = 0; i < participants.size(); ++i) {
            if (participants.at(i)->id() == client.userId())
                return i + 1;
        }
        return -1;
    }

    bool clientShows(ProbedClient &viewer, const ProbedClient &peer)
    {
        return QTest::qWaitFor([&] {
            const int from = viewer.mark();
            viewer.send(cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), peer.userId()}}));
            return viewer.waitFor(QStringLiteral("videostats"), from, 10000).value(QStringLiteral("frames")).toArray().size() > 0;
        }, 20000);
    }

    void leave()
    {
        if (sessions()->activeSession())
            click(item(QStringLiteral("leaveButton")));
        m_ben->command(cmd(QStringLiteral("leave")));
        m_carla->command(cmd(QStringLiteral("leave")));
        QTRY_VERIFY_WITH_TIMEOUT(!sessions()->activeSession(), 10000);
        // An invitation reaches only a client without a session of its own.
        for (ProbedClient *client : {m_ben.get(), m_carla.get()})
            QTRY_VERIFY_WITH_TIMEOUT(!client->state().value(QStringLiteral("active")).toBool(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QDir().mkpath(m_folder);
        QVERIFY2(XScreenColours::paint(XScreenColours::twoColours()), "the test's X server needs two screens");
        // Anna's camera runs in this process.
        qputenv("TALLOWMERE_TEST_CAMERA_BACKGROUND", hex(kAnnaGround).toLatin1());

        TALLOWMERE_START_SESSION_RIG(m_rig, "the video window test");
        m_service = m_rig.service();
        const QStringList names{QStringLiteral("anna"), QStringLiteral("ben"), QStringLiteral("carla")};
        const QStringList ids = m_rig.createContacts(names);
        QCOMPARE(ids.size(), 3);
        m_anna = std::make_unique<ProbedClient>(0, ids[0], names[0], m_service->tokenFor(ids[0]));
        m_ben = std::make_unique<ProbedClient>(1, ids[1], names[1], m_service->tokenFor(ids[1]));
        m_carla = std::make_unique<ProbedClient>(2, ids[2], names[2], m_service->tokenFor(ids[2]));

        QString why;
        // Every JACK server before Anna's engine holds a client of hers in this process.
        QVERIFY2(m_anna->startServer(&why), qPrintable(why));
        QVERIFY2(m_ben->startServer(&why), qPrintable(why));
        QVERIFY2(m_carla->startServer(&why), qPrintable(why));
        // Ben and Carla with cameras grounded in colours of their own; Ben on the same X server
        // (for its screens).
        m_ben->setEnvironmentValue(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (auto [client, ground] : {std::make_pair(m_ben.get(), kBenGround), std::make_pair(m_carla.get(), kCarlaGround)}) {
            client->setEnvironmentValue(QStringLiteral("QT_GSTREAMER_CAMERABIN_SRC"), QStringLiteral(TALLOWMERE_TEST_CAMERA_SOURCE));
            client->setEnvironmentValue(QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(TALLOWMERE_TEST_CAMERA_DIR));
            client->setEnvironmentValue(QStringLiteral("GST_REGISTRY"), QStringLiteral(TALLOWMERE_TEST_CAMERA_REGISTRY));
            client->setEnvironmentValue(QStringLiteral("TALLOWMERE_TEST_CAMERA_BACKGROUND"), hex(ground));
            QVERIFY2(client->startProcess(&why), qPrintable(why));
        }

        QVERIFY2(m_window.open(*m_anna, &why), qPrintable(why));
        m_controller = m_window.controller();
        m_view = m_window.view();

        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("loginPage"))), 10000);
        type("signinEmail", QStringLiteral("anna@example.org"));
        type("signinPassword", QStringLiteral("pw-anna-1"));
        QTest::keyClick(m_view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(currentPage(), static_cast<QObject *>(item(QStringLiteral("homePage"))), 15000);

        for (ProbedClient *client : {m_ben.get(), m_carla.get()}) {
            client->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), client->userId()},
                                                           {QStringLiteral("name"), client->name()},
                                                           {QStringLiteral("token"), client->token()}}));
            const int from = client->mark();
            client->send(cmd(QStringLiteral("camera")));
            QVERIFY2(!client->waitFor(QStringLiteral("camera"), from, 15000).value(QStringLiteral("name")).toString().isEmpty(),
                     qPrintable(client->name() + QStringLiteral(" has no test camera")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 3, 40000);

        // Anna picks the test camera as she would on the settings page.
        CameraManager *cameras = m_controller->cameraManager();
        cameras->requestCameraUsagePermission();
        // The list comes from the scanner's thread; until then it holds only "No camera selected".
        QTRY_VERIFY_WITH_TIMEOUT(cameras->cameras().size() > 1, 15000);
        const QString camera = cameras->cameras().constLast();
        cameras->setSelectedCamera(camera);
        QCOMPARE(sessions()->camera(), camera);
    }

    // A function that failed halfway leaves no session behind for the next.
    void cleanup()
    {
        leave();
    }

    void cleanupTestCase()
    {
        if (m_controller && sessions()->activeSession())
            sessions()->leaveSession();
        m_window.close();
        m_view = nullptr;
        m_controller = nullptr;
        for (ProbedClient *client : {m_ben.get(), m_carla.get()}) {
            if (!client)
                continue;
            client->stop();
            const QString fault = client->fault();
            QVERIFY2(fault.isEmpty(), qPrintable(client->name() + QStringLiteral(": ") + fault));
        }
        if (m_anna)
            m_anna->stop();
        m_carla.reset();
        m_ben.reset();
        m_anna.reset();
        m_service = nullptr;
        m_rig.stop();
    }

    // Each tile shows its person's video: camera, then a shared screen, then the camera again,
    // and the picture and name wherever no video flows.
    void tilesShowWhatFlows()
    {
        STEP(startSession(true));
        // Ben's camera in his tile, moving; Anna's own camera in hers. The first pictures of a
        // session have been seen to take up to 20 s on a busy machine: told, and waited for.
        WAIT_VERIFY2(shows(1, kBenGround), qPrintable(describe(1)), 40000);
        qInfo("Ben's camera showed %lld ms after he accepted", m_accepted.elapsed());
        QElapsedTimer clock;
        QVERIFY2(moves(1), "Ben's picture stands still");
        WAIT_VERIFY2(shows(0, kAnnaGround), qPrintable(describe(0)), 40000);
        keep(QStringLiteral("cameras"));

        // Fitted whole, the 4:3 picture leaves the top of the tall tile to the page; cropped to
        // fill, it reaches under the bar.
        QQuickItem *aspect = item(QStringLiteral("aspectToggle"), item(QStringLiteral("tile1")));
        QVERIFY(aspect);
        QCOMPARE(aspect->property("checked").toBool(), true);
        QVERIFY(share(shot(), band(1), kBenGround, kVideoTolerance) > 0.6);
        click(aspect);
        QTRY_VERIFY_WITH_TIMEOUT(share(shot(), band(1), kPageGrey, 8) > 0.9
                                     && share(m_last, band(1), kBenGround, kVideoTolerance) < 0.01, 5000);
        QVERIFY2(shows(1, kBenGround), qPrintable(describe(1)));
        keep(QStringLiteral("fit"));
        STEP(measureDelay());
        click(aspect);
        QTRY_VERIFY_WITH_TIMEOUT(share(shot(), band(1), kBenGround, kVideoTolerance) > 0.6, 5000);

        // Ben turns his camera off: his picture and name are back within the idle stop.
        m_ben->command(cmd(QStringLiteral("video"), {{QStringLiteral("on"), false}}));
        clock.restart();
        QTRY_VERIFY2_WITH_TIMEOUT(showsPictureAndName(1), qPrintable(describe(1)), 2000);
        qInfo("Ben's picture and name showed %lld ms after his camera went off", clock.elapsed());
        QVERIFY(item(QStringLiteral("tileName"), item(QStringLiteral("tile1")))->isVisible());
        keep(QStringLiteral("camera-off"));

        // He shares his second screen: his tile fills with its colour.
        const int from = m_ben->mark();
        m_ben->send(cmd(QStringLiteral("screen"), {{QStringLiteral("index"), kSharedScreen}}));
        QVERIFY(m_ben->waitFor(QStringLiteral("screen"), from, 10000).value(QStringLiteral("sharing")).toBool());
        clock.restart();
        WAIT_VERIFY2(shows(1, XScreenColours::twoColours().at(kSharedScreen)), qPrintable(describe(1)), 10000);
        qInfo("Ben's screen showed %lld ms after he shared it", clock.elapsed());
        QVERIFY(share(m_last, band(1), XScreenColours::twoColours().at(kSharedScreen), kVideoTolerance) > 0.9);
        keep(QStringLiteral("screen"));

        // Back to his camera.
        m_ben->command(cmd(QStringLiteral("video"), {{QStringLiteral("on"), false}}));
        m_ben->command(cmd(QStringLiteral("video"), {{QStringLiteral("on"), true}, {QStringLiteral("source"), 0}}));
        clock.restart();
        WAIT_VERIFY2(shows(1, kBenGround), qPrintable(describe(1)), 10000);
        qInfo("Ben's camera showed %lld ms after he turned it on again", clock.elapsed());

        // Anna's own camera toggle: off gives her picture and name back, on her camera.
        click(item(QStringLiteral("cameraButton")));
        QTRY_VERIFY2_WITH_TIMEOUT(showsPictureAndName(0), qPrintable(describe(0)), 5000);
        QVERIFY(shows(1, kBenGround));
        keep(QStringLiteral("own-camera-off"));
        click(item(QStringLiteral("cameraButton")));
        WAIT_VERIFY2(shows(0, kAnnaGround), qPrintable(describe(0)), 10000);
        STEP(leave());
    }

    // The surfaces of one session are let go with it: an audio session after a video one shows
    // only pictures and names, and a video session after that shows video again.
    void nextSessionsStartClean()
    {
        STEP(startSession(true));
        WAIT_VERIFY2(shows(1, kBenGround), qPrintable(describe(1)), 40000);
        STEP(leave());

        STEP(startSession(false));
        // Audio flows; whatever a stale surface would show, it would show at once.
        QTRY_VERIFY_WITH_TIMEOUT(sessions()->participants().value(0) && sessions()->participants().value(0)->connected(), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(showsPictureAndName(0) && showsPictureAndName(1),
                                  qPrintable(describe(0) + QStringLiteral("; ") + describe(1)), 5000);
        keep(QStringLiteral("audio-only"));
        STEP(leave());

        STEP(startSession(true));
        WAIT_VERIFY2(shows(1, kBenGround), qPrintable(describe(1)), 40000);
        qInfo("Ben's camera showed %lld ms after he accepted", m_accepted.elapsed());
        WAIT_VERIFY2(shows(0, kAnnaGround), qPrintable(describe(0)), 40000);
        keep(QStringLiteral("second-video"));
        STEP(leave());
    }

    // Three people: Anna's window shows both others, and each of them shows the other two.
    void threePeople()
    {
        STEP(startSession(true, {m_ben.get(), m_carla.get()}));
        // The tiles follow the order in which the others joined, which either may win.
        const int ben = tileOf(*m_ben);
        const int carla = tileOf(*m_carla);
        QVERIFY(ben > 0 && carla > 0);
        WAIT_VERIFY2(shows(ben, kBenGround), qPrintable(describe(ben)), 40000);
        WAIT_VERIFY2(shows(carla, kCarlaGround), qPrintable(describe(carla)), 40000);
        WAIT_VERIFY2(shows(0, kAnnaGround), qPrintable(describe(0)), 40000);
        QVERIFY2(moves(ben) && moves(carla), "a peer's picture stands still");
        keep(QStringLiteral("three"));
        QVERIFY2(clientShows(*m_ben, *m_anna) && clientShows(*m_ben, *m_carla), "Ben does not see both others");
        QVERIFY2(clientShows(*m_carla, *m_anna) && clientShows(*m_carla, *m_ben), "Carla does not see both others");
        STEP(leave());
    }
};

QTEST_MAIN(TestVideoWindow)
#include "tst_videowindow.moc"
