// The test camera that the video tests run on: a real QCamera opens it through Qt's GStreamer
// back-end, reports what it offers once loaded, and delivers stamped moving pictures in the
// chosen format and size to a video surface.

#include "FrameStamp.h"

#include <QAbstractVideoSurface>
#include <QCamera>
#include <QCameraInfo>
#include <QCameraViewfinderSettings>
#include <QSignalSpy>
#include <QTest>
#include <QVideoSurfaceFormat>

namespace {

// Keeps what the camera presents.
class CollectingSurface : public QAbstractVideoSurface
{
public:
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override
    {
        if (type != QAbstractVideoBuffer::NoHandle)
            return {};
        return {QVideoFrame::Format_YUYV, QVideoFrame::Format_UYVY, QVideoFrame::Format_YUV420P,
                QVideoFrame::Format_NV12, QVideoFrame::Format_ARGB32, QVideoFrame::Format_RGB32};
    }
    bool present(const QVideoFrame &frame) override
    {
        frames.append(frame);
        return true;
    }
    QList<QVideoFrame> frames;
};

} // namespace

class TestCamera : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void delivers_data();
    void delivers();
};

void TestCamera::initTestCase()
{
    // Qt fills its camera list only once a camera object exists in the process.
    QCamera first;
    QVERIFY2(!QCameraInfo::availableCameras().isEmpty(), "the test camera is not listed");
}

void TestCamera::delivers_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVideoFrame::PixelFormat>("format");

    QTest::newRow("YUYV 640x480 of two sizes")
        << QByteArray("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
                      "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1")
        << QSize(640, 480) << QVideoFrame::Format_YUYV;
    QTest::newRow("UYVY 1280x720")
        << QByteArray("video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1")
        << QSize(1280, 720) << QVideoFrame::Format_UYVY;
    QTest::newRow("I420 320x240")
        << QByteArray("video/x-raw,format=I420,width=320,height=240,framerate=30/1")
        << QSize(320, 240) << QVideoFrame::Format_YUV420P;
    QTest::newRow("NV12 640x480")
        << QByteArray("video/x-raw,format=NV12,width=640,height=480,framerate=30/1")
        << QSize(640, 480) << QVideoFrame::Format_NV12;
}

void TestCamera::delivers()
{
    QFETCH(QByteArray, caps);
    QFETCH(QSize, size);
    QFETCH(QVideoFrame::PixelFormat, format);
    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", caps);

    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    QVERIFY(!cameras.isEmpty());
    QCamera camera(cameras.first());
    CollectingSurface surface;
    camera.setViewfinder(&surface);
    camera.load();
    // What the camera offers is known only once it is loaded.
    QTRY_COMPARE_WITH_TIMEOUT(camera.status(), QCamera::LoadedStatus, 20000);
    QVERIFY2(camera.supportedViewfinderResolutions().contains(size),
             qPrintable(QStringLiteral("offered %1 sizes").arg(camera.supportedViewfinderResolutions().size())));
    QVERIFY(camera.supportedViewfinderPixelFormats().contains(format));

    QCameraViewfinderSettings settings;
    settings.setResolution(size);
    settings.setPixelFormat(format);
    camera.setViewfinderSettings(settings);
    camera.setCaptureMode(QCamera::CaptureViewfinder);
    camera.start();
    QTRY_VERIFY_WITH_TIMEOUT(surface.frames.size() >= 10, 20000);
    camera.stop();

    QVERIFY(surface.frames.size() >= 10);
    int previous = -1;
    for (const QVideoFrame &frame : qAsConst(surface.frames)) {
        QCOMPARE(frame.size(), size);
        QCOMPARE(frame.pixelFormat(), format);
        const FrameStamp::Stamp stamp = FrameStamp::read(frame.image());
        QVERIFY(stamp.valid);
        // The first picture is presented twice (preroll, then play); after that each is new.
        QVERIFY2(int(stamp.frame) >= previous, "frame numbers go up");
        previous = stamp.frame;
    }
    QVERIFY2(previous >= 5, "the picture moves on");
}

QTEST_MAIN(TestCamera)
#include "tst_testcamera.moc"
