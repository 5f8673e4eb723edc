// The video provider on a real QCamera (the test camera): the choice of size and format among
// what the camera offers, capture into the bounded send queue and onto the attached surface, and
// the remote side's paced presentation.

#include "TestPictures.h"
#include "VideoProvider.h"

#include <QAbstractVideoSurface>
#include <QCamera>
#include <QCameraInfo>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

namespace {

class CollectingSurface : public QAbstractVideoSurface
{
public:
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType) const override
    {
        return {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32, QVideoFrame::Format_YUYV,
                QVideoFrame::Format_UYVY, QVideoFrame::Format_YUV420P, QVideoFrame::Format_NV12};
    }
    bool present(const QVideoFrame &frame) override
    {
        if (frame.isValid())
            frames.append(frame.size());
        return true;
    }
    QList<QSize> frames;
};

QCamera *testCamera()
{
    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    return cameras.isEmpty() ? nullptr : new QCamera(cameras.first());
}

} // namespace

class TestVideoProvider : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void choice_data();
    void choice();
    void rotation_data();
    void rotation();
    void capture_data();
    void capture();
    void previewNeverQueues();
    void formatsFollowTheCamera();
    void cameraStartsAgainAfterAnError();
    void remotePresentsOnePerTick();
    void queuesAreBounded();
};

void TestVideoProvider::initTestCase()
{
    QCamera first; // Qt lists cameras only once one exists
    QVERIFY(!QCameraInfo::availableCameras().isEmpty());
}

void TestVideoProvider::choice_data()
{
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::addColumn<QSize>("size");
    QTest::newRow("640x480 among two") << QList<QSize>{{1280, 720}, {640, 480}} << QSize(640, 480);
    QTest::newRow("1280x720 nearer than 1920x1080") << QList<QSize>{{1920, 1080}, {1280, 720}} << QSize(1280, 720);
    // 560x420 and 720x540 are both 100 away: the later one in the camera's list.
    QTest::newRow("same distance, later wins") << QList<QSize>{{560, 420}, {720, 540}} << QSize(720, 540);
    QTest::newRow("same distance, other order") << QList<QSize>{{720, 540}, {560, 420}} << QSize(560, 420);
    QTest::newRow("only beyond 1920") << QList<QSize>{{3840, 2160}} << QSize(-1, -1);
    QTest::newRow("none") << QList<QSize>{} << QSize(-1, -1);
}

void TestVideoProvider::choice()
{
    QFETCH(QList<QSize>, sizes);
    QFETCH(QSize, size);
    QCOMPARE(VideoProvider::chooseResolution(sizes), size);
}

void TestVideoProvider::rotation_data()
{
    QTest::addColumn<int>("screenAngle");
    QTest::addColumn<int>("cameraOrientation");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("rotation");
    QTest::newRow("back, upright screen") << 0 << 90 << int(QCamera::BackFace) << 90;
    QTest::newRow("back, screen turned past the camera") << 270 << 90 << int(QCamera::BackFace) << -180;
    QTest::newRow("back, screen turned, camera upright") << 90 << 0 << int(QCamera::BackFace) << -90;
    QTest::newRow("front, upright screen") << 0 << 270 << int(QCamera::FrontFace) << 90;
    QTest::newRow("front, screen turned with the camera") << 90 << 90 << int(QCamera::FrontFace) << 0;
    QTest::newRow("front, all upright") << 0 << 0 << int(QCamera::FrontFace) << 0;
    QTest::newRow("unknown side, as a front camera") << 0 << 90 << int(QCamera::UnspecifiedPosition) << 270;
}

void TestVideoProvider::rotation()
{
    QFETCH(int, screenAngle);
    QFETCH(int, cameraOrientation);
    QFETCH(int, position);
    QFETCH(int, rotation);
    QCOMPARE(VideoProvider::cameraRotation(screenAngle, cameraOrientation, QCamera::Position(position)), rotation);
}

void TestVideoProvider::capture_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("resolution");

    QTest::newRow("YUYV and UYVY at two sizes")
        << QByteArray("video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1;"
                      "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
                      "video/x-raw,format=UYVY,width=640,height=480,framerate=30/1")
        << "YUYV" << "640x480";
    QTest::newRow("UYVY only, 1920x1080 and 1280x720")
        << QByteArray("video/x-raw,format=UYVY,width=1920,height=1080,framerate=30/1;"
                      "video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1")
        << "UYUV" << "1280x720";
    QTest::newRow("I420 and NV12")
        << QByteArray("video/x-raw,format=NV12,width=320,height=240,framerate=30/1;"
                      "video/x-raw,format=I420,width=320,height=240,framerate=30/1")
        << "YUV420P" << "320x240";
    QTest::newRow("NV12 only") << QByteArray("video/x-raw,format=NV12,width=640,height=480,framerate=30/1")
                               << "Not supported" << "640x480";
}

void TestVideoProvider::capture()
{
    QFETCH(QByteArray, caps);
    QFETCH(QString, format);
    QFETCH(QString, resolution);
    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", caps);

    VideoProvider provider;
    CollectingSurface surface;
    provider.setVideoSurface(&surface);
    QCOMPARE(provider.frameResolution(), QStringLiteral("-1x-1"));
    QCOMPARE(provider.pixelFormat(), QStringLiteral("Not supported"));
    provider.setCamera(testCamera());
    QVERIFY(provider.camera());
    QSignalSpy queued(&provider, &VideoProvider::outputFrameQueued);
    provider.setEnabled(true);
    QVERIFY(provider.enabled());

    // The choice is made from what the loaded camera offers, and capture runs with it.
    QTRY_VERIFY_WITH_TIMEOUT(queued.count() >= 8, 20000);
    QCOMPARE(provider.pixelFormat(), format);
    QCOMPARE(provider.frameResolution(), resolution);
    QVERIFY(surface.frames.size() >= 8);
    QCOMPARE(QStringLiteral("%1x%2").arg(surface.frames.last().width()).arg(surface.frames.last().height()), resolution);
    // Nobody took the frames: the queue holds the newest few and counts what it pushed out.
    QVERIFY(provider.hasOutputFrames());
    int kept = 0;
    while (provider.hasOutputFrames()) {
        const QVideoFrame frame = provider.dequeueOutputFrame();
        QVERIFY(frame.isValid());
        QCOMPARE(QStringLiteral("%1x%2").arg(frame.width()).arg(frame.height()), resolution);
        ++kept;
    }
    QVERIFY(kept <= VideoProvider::kMaxFrames);
    QVERIFY(provider.droppedFrames() >= queued.count() - VideoProvider::kMaxFrames - 1);

    provider.setEnabled(false);
    QCOMPARE(provider.frameResolution(), QStringLiteral("-1x-1"));
    QCOMPARE(provider.pixelFormat(), QStringLiteral("Not supported"));
    QTRY_VERIFY(!surface.isActive());
    // The same camera starts again.
    const int before = queued.count();
    provider.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(queued.count() >= before + 3, 20000);
    QCOMPARE(provider.frameResolution(), resolution);
}

void TestVideoProvider::previewNeverQueues()
{
    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
    VideoProvider preview;
    preview.setPreviewOnly(true);
    CollectingSurface surface;
    preview.setVideoSurface(&surface);
    preview.setCamera(testCamera());
    preview.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(surface.frames.size() >= 5, 20000);
    QVERIFY(!preview.hasOutputFrames());
}

// What the provider tells the camera it takes is what its own camera offers: a new camera starts
// afresh, with nothing of the one before.
void TestVideoProvider::formatsFollowTheCamera()
{
    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", "video/x-raw,format=NV12,width=640,height=480,framerate=30/1");
    VideoProvider provider;
    CollectingSurface surface;
    provider.setVideoSurface(&surface);
    QVERIFY(provider.supportedPixelFormats().isEmpty());
    provider.setCamera(testCamera());
    QSignalSpy queued(&provider, &VideoProvider::outputFrameQueued);
    provider.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(queued.count() >= 2, 20000);
    QCOMPARE(provider.supportedPixelFormats(), QList<QVideoFrame::PixelFormat>{QVideoFrame::Format_NV12});
    provider.setEnabled(false);

    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
    provider.setCamera(testCamera());
    const QList<QVideoFrame::PixelFormat> beforeLoad = provider.supportedPixelFormats();
    QVERIFY2(!beforeLoad.contains(QVideoFrame::Format_NV12), qPrintable(QString::number(beforeLoad.size())));
    QVERIFY(beforeLoad.contains(QVideoFrame::Format_YUYV));
    const int before = queued.count();
    provider.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(queued.count() >= before + 2, 20000);
    QCOMPARE(provider.pixelFormat(), QStringLiteral("YUYV"));
    QVERIFY(!provider.supportedPixelFormats().contains(QVideoFrame::Format_NV12));
    provider.setEnabled(false);
    provider.setCamera(nullptr);
    QVERIFY(provider.supportedPixelFormats().isEmpty());
}

// A camera that stops on an error (a device gone for a moment; Qt's GStreamer viewfinder also
// fails the pipeline when the GUI thread is too busy to take a picture) does not stay stopped for
// the rest of the session: it starts again and pictures come.
void TestVideoProvider::cameraStartsAgainAfterAnError()
{
    qputenv("TALLOWMERE_TEST_CAMERA_CAPS", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
    qputenv("TALLOWMERE_TEST_CAMERA_FAIL_AT", "10");
    auto unset = qScopeGuard([] { qunsetenv("TALLOWMERE_TEST_CAMERA_FAIL_AT"); });
    VideoProvider provider;
    CollectingSurface surface;
    provider.setVideoSurface(&surface);
    provider.setCamera(testCamera());
    QSignalSpy queued(&provider, &VideoProvider::outputFrameQueued);
    provider.setEnabled(true);
    // The tenth picture fails the camera; far more come in the time asked once it starts again.
    QTRY_VERIFY_WITH_TIMEOUT(queued.count() >= 40, 30000);
    QVERIFY(provider.enabled());
    provider.setEnabled(false);
}

void TestVideoProvider::remotePresentsOnePerTick()
{
    VideoProvider remote;
    remote.setSource(VideoProvider::Remote);
    CollectingSurface surface;
    remote.setVideoSurface(&surface);
    remote.setEnabled(true);
    remote.setEnabled(true); // twice: still one timer
    for (int n = 0; n < 3; ++n)
        remote.enqueueInputFrame(QVideoFrame(TestPictures::picture(320, 240, n)));
    QCOMPARE(remote.inputFrames(), 3);
    QTRY_COMPARE(surface.frames.size(), 3);
    QVERIFY(surface.isActive());
    QCOMPARE(surface.surfaceFormat().frameSize(), QSize(320, 240));
    // A peer that stops sending: the surface stops after a second without frames.
    QTRY_VERIFY_WITH_TIMEOUT(!surface.isActive(), 5000);
    remote.enqueueInputFrame(QVideoFrame(TestPictures::picture(160, 120, 9)));
    QTRY_VERIFY(surface.isActive());
    QCOMPARE(surface.frames.last(), QSize(160, 120));
}

void TestVideoProvider::queuesAreBounded()
{
    VideoProvider remote;
    remote.setSource(VideoProvider::Remote);
    for (int n = 0; n < 7; ++n)
        remote.enqueueInputFrame(QVideoFrame(TestPictures::picture(64, 48, n)));
    QCOMPARE(remote.inputFrames(), VideoProvider::kMaxFrames);
    QCOMPARE(remote.droppedFrames(), 2);
}

QTEST_MAIN(TestVideoProvider)
#include "tst_videoprovider.moc"
