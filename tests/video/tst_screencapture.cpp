/*
 * Runs the capture from the inside out: first the size arithmetic alone, then a ScreenCapture
 * feeding a bare receiver, then the VideoProvider that lists, shares, queues and shows screens.
 * Since each screen has its own plain colour, a pixel's colour tells which screen a frame came
 * from, and its size tells how it was scaled. Frames are made on a capture thread and reach their
 * receiver through this thread's event loop, so the tests wait with macros that keep that loop
 * running. The screens have to be painted before anything is captured, which initTestCase does.
 */
#include "Logger.h"
#include "ScreenCapture.h"
#include "VideoProvider.h"
#include "VideoScreen.h"
#include "XScreenColours.h"

#include <QElapsedTimer>
#include <QAbstractVideoSurface>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <QVideoFrame>
#include <QSignalSpy>
#include <QVideoSurfaceFormat>
#include <QtTest>
#include <qpa/qplatformscreen.h>

// Shared-memory screen capture on a real two-screen X server (Xvfb, screens of 1280x800 and
// 2560x1440, each filled with a colour of its own).
namespace {

// Entry 0 is the colour of the 1280x800 screen and entry 1 that of the 2560x1440 one; most tests
// pick the entry by the screen's size.
const QList<QRgb> &kColours = XScreenColours::twoColours();

// Stands where the video provider stands: a receiver with a presentScreen slot.
class FrameSink : public QObject
{
    Q_OBJECT

public:
    // Grows only while this thread's event loop runs, so a test that sleeps instead of waiting
    // sees no new entries.
    QList<QImage> frames;

public slots:
    void presentScreen(QVideoFrame frame) { frames.append(frame.image()); }
};

using XScreenColours::near;

// What a QML VideoOutput would show: the formats it was started with and the frames.
class ShownSurface : public QAbstractVideoSurface
{
public:
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType) const override
    {
        return {QVideoFrame::Format_RGB32};
    }
    // Notes the size before the base class takes the format, so formats lists the starts in order
    // and its first entry belongs to the first start.
    bool start(const QVideoSurfaceFormat &format) override
    {
        formats.append(format.frameSize());
        return QAbstractVideoSurface::start(format);
    }
    bool present(const QVideoFrame &frame) override
    {
        // An invalid frame carries no picture, so it is accepted but not counted.
        shown += frame.isValid() ? 1 : 0;
        return true;
    }
    QList<QSize> formats;
    int shown = 0;
};

} // namespace

class TestScreenCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void frameSize_data();
    void frameSize();
    void capturesTheScreenItIsGiven_data();
    void capturesTheScreenItIsGiven();
    void staleFramesAreDropped_data();
    void staleFramesAreDropped();
    void neverFasterThan30PerSecond();
    void notOfferedUnderWayland();
    void startsAgainAfterAFailedStart();
    void thumbnailsInDevicePixels();
    void providerSharesTheChosenScreen_data();
    void providerSharesTheChosenScreen();
};

// A failure here makes QtTest skip the other tests, which index screens 0 and 1 and compare
// colours without checking again that both exist.
void TestScreenCapture::initTestCase()
{
    QVERIFY(ScreenCapture::isSupported());
    QCOMPARE(QGuiApplication::screens().size(), 2);
    QVERIFY(XScreenColours::paint(kColours));
}

// Width is capped at 1920 and both sides end up even. For 2000x1203 the scale is 1920 / 2000 =
// 0.96, the height 1203 * 0.96 = 1154.88, and the even result 1154. The scale is the one before
// evening: 1279x799 loses a pixel each way yet still reports 1.0.
void TestScreenCapture::frameSize_data()
{
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<float>("scale");
    QTest::newRow("1280x800 kept") << QSize(1280, 800) << QSize(1280, 800) << 1.0f;
    QTest::newRow("1920 wide kept") << QSize(1920, 1080) << QSize(1920, 1080) << 1.0f;
    QTest::newRow("2560x1440 to 1920") << QSize(2560, 1440) << QSize(1920, 1080) << 0.75f;
    QTest::newRow("2880x1800 to 1920") << QSize(2880, 1800) << QSize(1920, 1200) << 2.0f / 3.0f;
    QTest::newRow("odd kept size made even") << QSize(1279, 799) << QSize(1278, 798) << 1.0f;
    QTest::newRow("odd scaled height made even") << QSize(2000, 1203) << QSize(1920, 1154) << 0.96f;
}

void TestScreenCapture::frameSize()
{
    QFETCH(QSize, pixels);
    QFETCH(QSize, frame);
    QFETCH(float, scale);
    float actualScale = 0;
    QCOMPARE(ScreenCapture::frameSize(pixels, &actualScale), frame);
    // The comparison is relative, which suits 2/3 and 0.96, neither of them exact in a float; it
    // would not suit an expected value of zero.
    QVERIFY(qFuzzyCompare(actualScale, scale));
}

void TestScreenCapture::capturesTheScreenItIsGiven_data()
{
    QTest::addColumn<int>("screen");
    QTest::addColumn<QSize>("frame");
    QTest::newRow("first screen, native size") << 0 << QSize(1280, 800);
    QTest::newRow("second screen, scaled to 1920 wide") << 1 << QSize(1920, 1080);
}

void TestScreenCapture::capturesTheScreenItIsGiven()
{
    QFETCH(int, screen);
    QFETCH(QSize, frame);
    QScreen *target = QGuiApplication::screens().at(screen);
    // The capture follows the QScreen it is given, whatever order the list is in.
    const int colour = target->size() == QSize(1280, 800) ? 0 : 1;

    FrameSink sink;
    ScreenCapture capture;
    capture.start(target, &sink);
    QVERIFY(capture.isRunning());
    // Three frames, so that the checks below cover later grabs as well as the first.
    QTRY_VERIFY_WITH_TIMEOUT(sink.frames.size() >= 3, 20000);
    capture.stop();
    for (const QImage &image : qAsConst(sink.frames)) {
        QCOMPARE(image.size(), frame);
        QCOMPARE(image.width() % 2, 0);
        QCOMPARE(image.height() % 2, 0);
        // Two opposite corners and the centre: an offset, a cropped picture or one reaching into
        // the other screen would show the wrong colour at one of them.
        for (const QPoint &at : {QPoint(1, 1), image.rect().center(), QPoint(image.width() - 2, image.height() - 2)})
            QVERIFY2(near(image.pixel(at), kColours.at(colour)),
                     qPrintable(QString::number(image.pixel(at), 16)));
    }
}

void TestScreenCapture::staleFramesAreDropped_data()
{
    QTest::addColumn<bool>("switchScreens");
    QTest::newRow("stop") << false;
    QTest::newRow("start on another screen") << true;
}

// Frames already posted to this thread when the capture stops or changes screens must not reach
// the sink. The sleep lets such frames pile up, and the event loop then gets its chance to deliver
// them.
void TestScreenCapture::staleFramesAreDropped()
{
    QFETCH(bool, switchScreens);
    QScreen *first = QGuiApplication::screens().at(0);
    QScreen *second = QGuiApplication::screens().at(1);
    FrameSink sink;
    ScreenCapture capture;
    capture.start(first, &sink);
    QTRY_VERIFY_WITH_TIMEOUT(!sink.frames.isEmpty(), 20000);
    // Keep this thread from handing frames over while the capture thread posts some more.
    QThread::msleep(500);
    sink.frames.clear();
    if (switchScreens)
        capture.start(second, &sink);
    else
        capture.stop();
    // Read right after the stop, before the event loop runs again; a stale frame let through
    // during the wait would raise it.
    const quint64 delivered = capture.deliveredFrames();
    // After a stop, 300 ms leave room for a late frame to show itself. After a switch, new frames
    // are expected, so the pending events are merely processed.
    QTest::qWait(switchScreens ? 0 : 300);
    if (!switchScreens) {
        QVERIFY(sink.frames.isEmpty());
        QCOMPARE(capture.deliveredFrames(), delivered);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(sink.frames.size() >= 2, 20000);
    capture.stop();
    // A leftover from the first screen would give itself away by its size, 1280x800 where the
    // second gives 1920x1080.
    for (const QImage &image : qAsConst(sink.frames))
        QCOMPARE(image.size(), ScreenCapture::frameSize(ScreenCapture::pixelSize(second)));
}

void TestScreenCapture::neverFasterThan30PerSecond()
{
    FrameSink sink;
    ScreenCapture capture;
    QElapsedTimer clock;
    clock.start();
    capture.start(QGuiApplication::screens().at(0), &sink);
    QTest::qWait(2000);
    capture.stop();
    const double seconds = clock.elapsed() / 1000.0;
    QVERIFY(!sink.frames.isEmpty());
    // The clock starts before the capture and is read after it stops, so it covers the whole run.
    // The extra one is for a frame at the very start: at 30 a second, 2.0 s allow 60 + 1 = 61.
    QVERIFY2(sink.frames.size() <= int(seconds * ScreenCapture::kMaxFramesPerSecond) + 1,
             qPrintable(QString::number(sink.frames.size())));
}

void TestScreenCapture::notOfferedUnderWayland()
{
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    const bool supported = ScreenCapture::isSupported();
    const int screens = ScreenCapture::screens().size();
    // Unset before the checks, because a failing QVERIFY returns at once and would leave the
    // variable set for the tests that follow.
    qunsetenv("WAYLAND_DISPLAY");
    QVERIFY(!supported);
    QCOMPARE(screens, 0);
}

// A start whose own connection to the X server fails ends its thread; the next start runs a new
// one and frames come.
void TestScreenCapture::startsAgainAfterAFailedStart()
{
    const QString failed = QStringLiteral("ScreenCapture - No shared-memory connection to the X server; no screen frames");
    // The log is shared by the whole process, so only the increase over this count belongs to this
    // test.
    const int before = Logger::instance()->console().count(failed);
    QScreen *screen = QGuiApplication::screens().at(0);
    FrameSink sink;
    ScreenCapture capture;
    const QByteArray display = qgetenv("DISPLAY");
    // No X server answers there: the capture thread's connection fails (Qt's own stays up).
    qputenv("DISPLAY", ":65000");
    capture.start(screen, &sink);
    QTRY_COMPARE_WITH_TIMEOUT(Logger::instance()->console().count(failed), before + 1, 20000);
    // Put back only once the failure is logged; any sooner, the capture thread might still connect
    // to the real server and never fail.
    qputenv("DISPLAY", display);
    // No stop() comes between the two starts, so the same object has to recover from its ended
    // thread by itself.
    capture.start(screen, &sink);
    QTRY_VERIFY_WITH_TIMEOUT(sink.frames.size() >= 2, 20000);
    capture.stop();
    QVERIFY(near(sink.frames.last().pixel(sink.frames.last().rect().center()), kColours.at(0)));
}

// Each screen's thumbnail is the whole screen in its own device pixels, edge to edge, also with
// high-DPI scaling (also run with fractional scale factors, where the logical geometry does not
// convert back to the screen's pixels).
void TestScreenCapture::thumbnailsInDevicePixels()
{
    const QList<QScreen *> screens = ScreenCapture::screens();
    QCOMPARE(screens.size(), 2);
    for (QScreen *screen : screens) {
        QObject owner;
        const VideoScreen *entry = VideoScreen::fromScreen(screen, &owner);
        // The platform screen gives real pixels where QScreen gives logical ones. At a scale
        // factor of 2 the 1280x800 screen has a logical size of 640x400, so the colour is chosen
        // by the device size.
        const QRect device = screen->handle()->geometry();
        const int colour = device.size() == QSize(1280, 800) ? 0 : 1;
        const QImage shot = entry->screenshot();
        QCOMPARE(entry->size(), screen->size());
        QCOMPARE(shot.size(), device.size());
        for (const QPoint &at : {QPoint(0, 0), shot.rect().center(), QPoint(shot.width() - 1, shot.height() - 1)})
            QVERIFY2(near(shot.pixel(at), kColours.at(colour)), qPrintable(QString::number(shot.pixel(at), 16)));
    }
}

void TestScreenCapture::providerSharesTheChosenScreen_data()
{
    // The rows go by position in the application's screen list, so sharing them also requires the
    // provider to list the screens in that order.
    capturesTheScreenItIsGiven_data();
}

// The local participant's provider lists the screens with thumbnails, shares the one chosen by
// index, queues its frames for sending, shows them, and queues nothing once stopped.
void TestScreenCapture::providerSharesTheChosenScreen()
{
    QFETCH(int, screen);
    QFETCH(QSize, frame);
    VideoProvider provider;
    QSignalSpy listed(&provider, &VideoProvider::screensChanged);
    provider.refreshScreens();
    QCOMPARE(listed.count(), 1);
    const QList<VideoScreen *> screens = provider.screenList();
    QCOMPARE(screens.size(), 2);
    VideoScreen *chosen = screens.at(screen);
    const int colour = chosen->size() == QSize(1280, 800) ? 0 : 1;
    QVERIFY(near(chosen->screenshot().pixel(chosen->screenshot().rect().center()), kColours.at(colour)));

    ShownSurface surface;
    provider.setVideoSurface(&surface);
    provider.setSource(VideoProvider::Screen);
    provider.setScreenIndex(screen);
    provider.setEnabled(true);
    // No event loop runs between enabling and this check, so the surface must have been started by
    // the time setEnabled() returns. With no start at all, value(0) gives an invalid size and the
    // comparison fails cleanly.
    QCOMPARE(surface.formats.value(0), frame);
    QList<QVideoFrame> queued;
    QTRY_VERIFY_WITH_TIMEOUT((
        [&] {
            // Each poll empties the queue into the same list, so frames add up across polls until
            // there are three.
            while (provider.hasOutputFrames())
                queued.append(provider.dequeueOutputFrame());
            return queued.size() >= 3;
        }()), 20000);
    QVERIFY(surface.shown >= 3);
    for (const QVideoFrame &sent : qAsConst(queued)) {
        const QImage image = sent.image();
        QCOMPARE(image.size(), frame);
        QVERIFY(near(image.pixel(image.rect().center()), kColours.at(colour)));
    }

    provider.setEnabled(false);
    // Runs the event loop, so that a frame still on its way when sharing ended would turn up in
    // the queue.
    QTest::qWait(300);
    QVERIFY(!provider.hasOutputFrames());
}

QTEST_MAIN(TestScreenCapture)
#include "tst_screencapture.moc"
