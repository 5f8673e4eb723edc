// The real encoder and decoder: H.264 through libx264 and FFmpeg's decoder, JPEG through Qt,
// over the camera formats and sizes (odd sizes, padded lines, planes apart), judged by the
// picture that comes back.

#include "FrameStamp.h"
#include "Logger.h"
#include "TestPictures.h"
#include "VideoEncoder.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QTest>

#include <cerrno>

namespace {

// libx264 does not fail to open on demand: this encoder refuses its first opens as a busy
// encoder would (the fake part), and from then on opens the real libx264.
class RefusingEncoder : public VideoEncoder
{
public:
    explicit RefusingEncoder(int refusals) : m_refusals(refusals) {}
    int opens = 0;

protected:
    int openEncoder(AVCodecContext *context, const AVCodec *codec) override
    {
        if (++opens <= m_refusals)
            return -EBUSY; // FFmpeg's AVERROR(EBUSY)
        return VideoEncoder::openEncoder(context, codec);
    }

private:
    int m_refusals;
};

} // namespace

class TestVideoEncoder : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void roles();
    void formatChangeRestartsEncoder();
    void unusableFramesLogOncePerFormat();
    void failedOpenIsTriedAgain();
    void shortLinesAreRefused();
    void forgedPayloads_data();
    void forgedPayloads();
    void decoderPixelLimit();
};

void TestVideoEncoder::roundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVideoFrame::PixelFormat>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("padding");
    QTest::addColumn<bool>("split");
    QTest::addColumn<double>("minimumPsnr");

    struct Row {
        const char *name;
        QVideoFrame::PixelFormat format;
        QSize size;
        int padding;
        bool split;
    };
    const Row rows[] = {
        {"RGB32 640x480", QVideoFrame::Format_RGB32, {640, 480}, 0, false},
        {"RGB32 641x481 padded", QVideoFrame::Format_RGB32, {641, 481}, 12, false},
        {"ARGB32 1280x720", QVideoFrame::Format_ARGB32, {1280, 720}, 0, false},
        {"YUYV 640x480", QVideoFrame::Format_YUYV, {640, 480}, 0, false},
        {"YUYV 320x240 padded", QVideoFrame::Format_YUYV, {320, 240}, 64, false},
        {"UYVY 642x482 padded", QVideoFrame::Format_UYVY, {642, 482}, 4, false},
        {"YUV420P 640x480", QVideoFrame::Format_YUV420P, {640, 480}, 0, false},
        {"YUV420P 640x480 split padded", QVideoFrame::Format_YUV420P, {640, 480}, 32, true},
        {"YUV420P 321x241 split", QVideoFrame::Format_YUV420P, {321, 241}, 0, true},
    };
    for (const Row &row : rows) {
        QTest::addRow("H.264 %s", row.name) << int(VideoEncoder::H264) << row.format << row.size
                                             << row.padding << row.split << 27.0;
        QTest::addRow("JPEG %s", row.name) << int(VideoEncoder::Jpeg) << row.format << row.size
                                            << row.padding << row.split << 26.0;
    }
}

void TestVideoEncoder::roundTrip()
{
    QFETCH(int, type);
    QFETCH(QVideoFrame::PixelFormat, format);
    QFETCH(QSize, size);
    QFETCH(int, padding);
    QFETCH(bool, split);
    QFETCH(double, minimumPsnr);

    VideoEncoder encoder;
    VideoEncoder decoder;
    // Payload n decodes to frame n, at once: no picture is held back for the next payload.
    for (int n = 0; n < 14; ++n) {
        const QImage picture = TestPictures::picture(size.width(), size.height(), n);
        const QByteArray payload = encoder.encode(TestPictures::frame(picture, format, padding, split), type);
        QVERIFY2(!payload.isEmpty(), qPrintable(QStringLiteral("frame %1").arg(n)));
        const QImage decoded = decoder.decode(payload, type);
        QVERIFY2(!decoded.isNull(), qPrintable(QStringLiteral("frame %1").arg(n)));
        QCOMPARE(decoded.format(), QImage::Format_RGB32);
        if (type == VideoEncoder::H264)
            QCOMPARE(decoded.size(), QSize(size.width() & ~1, size.height() & ~1));
        const FrameStamp::Stamp stamp = FrameStamp::read(decoded);
        QVERIFY(stamp.valid);
        QCOMPARE(int(stamp.frame), n);
        const double quality = TestPictures::psnr(picture, decoded);
        QVERIFY2(quality >= minimumPsnr, qPrintable(QStringLiteral("frame %1: PSNR %2 dB").arg(n).arg(quality)));
        // A decoded picture owns its pixels: the next payload leaves it as it is.
        if (n == 12) {
            const QImage kept = decoded.copy();
            const QImage next = decoder.decode(encoder.encode(TestPictures::frame(
                TestPictures::picture(size.width(), size.height(), 40), format, padding, split), type), type);
            QVERIFY(!next.isNull());
            QCOMPARE(decoded, kept);
            break;
        }
    }
    QCOMPARE(encoder.isEncoder(), type == VideoEncoder::H264);
    QCOMPARE(decoder.isDecoder(), type == VideoEncoder::H264);
}

void TestVideoEncoder::roles()
{
    const QVideoFrame frame = TestPictures::frame(TestPictures::picture(64, 48, 0), QVideoFrame::Format_RGB32);
    VideoEncoder encoder;
    QVERIFY(encoder.encode(frame, 2).isEmpty());
    QVERIFY(encoder.encode(frame, -1).isEmpty());
    const QByteArray payload = encoder.encode(frame, VideoEncoder::H264);
    QVERIFY(!payload.isEmpty());
    QVERIFY(VideoEncoder::isKeyFrame(payload));
    QVERIFY(encoder.decode(payload, 2).isNull());
    // An encoder does not become a decoder, every time; JPEG needs no role.
    QVERIFY(encoder.decode(payload, VideoEncoder::H264).isNull());
    QVERIFY(encoder.decode(payload, VideoEncoder::H264).isNull());
    QVERIFY(!encoder.decode(encoder.encode(frame, VideoEncoder::Jpeg), VideoEncoder::Jpeg).isNull());

    VideoEncoder decoder;
    QVERIFY(!decoder.decode(payload, VideoEncoder::H264).isNull());
    QVERIFY(decoder.encode(frame, VideoEncoder::H264).isEmpty());
    QVERIFY(!decoder.encode(frame, VideoEncoder::Jpeg).isEmpty());
    QVERIFY(decoder.decode(QByteArray(), VideoEncoder::H264).isNull());
}

void TestVideoEncoder::formatChangeRestartsEncoder()
{
    VideoEncoder encoder;
    const QImage small = TestPictures::picture(640, 480, 0);
    const QByteArray first = encoder.encode(TestPictures::frame(small, QVideoFrame::Format_RGB32), VideoEncoder::H264);
    QVERIFY(VideoEncoder::isKeyFrame(first));
    for (int n = 1; n < 4; ++n)
        QVERIFY(!encoder.encode(TestPictures::frame(small, QVideoFrame::Format_RGB32), VideoEncoder::H264).isEmpty());
    QCOMPARE(encoder.frameCounter(), 4);
    // A new size or format starts over with a key frame.
    const QImage large = TestPictures::picture(1280, 720, 0);
    QVERIFY(VideoEncoder::isKeyFrame(encoder.encode(TestPictures::frame(large, QVideoFrame::Format_RGB32), VideoEncoder::H264)));
    QCOMPARE(encoder.frameCounter(), 1);
    QVERIFY(VideoEncoder::isKeyFrame(encoder.encode(TestPictures::frame(large, QVideoFrame::Format_UYVY), VideoEncoder::H264)));
    QCOMPARE(encoder.frameCounter(), 1);
}

void TestVideoEncoder::unusableFramesLogOncePerFormat()
{
    const QString line = QStringLiteral("VideoEncoder - Initializing encoder");
    VideoEncoder encoder;
    const QImage picture = TestPictures::picture(320, 240, 0);
    const int before = Logger::instance()->console().count(line);
    for (int n = 0; n < 10; ++n)
        QVERIFY(encoder.encode(TestPictures::frame(picture, QVideoFrame::Format_NV12), VideoEncoder::H264).isEmpty());
    QCOMPARE(Logger::instance()->console().count(line) - before, 1);
    // The same frames still go as JPEG.
    QVERIFY(!encoder.encode(TestPictures::frame(picture, QVideoFrame::Format_NV12), VideoEncoder::Jpeg).isEmpty());
    // A usable format afterwards starts the encoder.
    QVERIFY(!encoder.encode(TestPictures::frame(picture, QVideoFrame::Format_YUYV), VideoEncoder::H264).isEmpty());
    QCOMPARE(Logger::instance()->console().count(line) - before, 2);
}

// An encoder that could not open is tried again for the same frames, at most once a second,
// with its failure logged once, until it opens and the frames go out again.
void TestVideoEncoder::failedOpenIsTriedAgain()
{
    const QString initializing = QStringLiteral("VideoEncoder - Initializing encoder");
    const QString failed = QStringLiteral("VideoEncoder - Couldn't open codec");
    const int initializingBefore = Logger::instance()->console().count(initializing);
    const int failedBefore = Logger::instance()->console().count(failed);
    RefusingEncoder encoder(3);
    const QImage picture = TestPictures::picture(320, 240, 0);
    QElapsedTimer clock;
    clock.start();
    QByteArray payload;
    int frames = 0;
    while (payload.isEmpty() && clock.elapsed() < 20000) {
        ++frames;
        payload = encoder.encode(TestPictures::frame(picture, QVideoFrame::Format_RGB32), VideoEncoder::H264);
        if (payload.isEmpty())
            QTest::qWait(50);
    }
    QVERIFY(!payload.isEmpty());
    const qint64 elapsed = clock.elapsed();
    QVERIFY(VideoEncoder::isKeyFrame(payload));
    QCOMPARE(encoder.opens, 4);
    // Three refusals mean three waits of a second before the fourth open.
    QVERIFY2(elapsed >= 3 * VideoEncoder::kRetryInterval, qPrintable(QString::number(elapsed)));
    QVERIFY2(frames > encoder.opens, qPrintable(QString::number(frames)));
    QCOMPARE(Logger::instance()->console().count(failed) - failedBefore, 1);
    QCOMPARE(Logger::instance()->console().count(initializing) - initializingBefore, 1);
    QVERIFY(!encoder.encode(TestPictures::frame(picture, QVideoFrame::Format_RGB32), VideoEncoder::H264).isEmpty());
}

void TestVideoEncoder::shortLinesAreRefused()
{
    // A memory frame that claims more pixels per line than its lines hold.
    const int width = 640, height = 480;
    QVideoFrame frame(width * 2 * height, QSize(width, height), width * 2, QVideoFrame::Format_RGB32);
    VideoEncoder encoder;
    QVERIFY(encoder.encode(frame, VideoEncoder::H264).isEmpty());
}

void TestVideoEncoder::forgedPayloads_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");

    // A real JPEG whose header claims 20000 x 20000 pixels.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    TestPictures::picture(64, 48, 0).save(&buffer, "JPG", 30);
    const int sof = jpeg.indexOf("\xff\xc0");
    QVERIFY(sof > 0);
    QByteArray huge = jpeg;
    huge[sof + 5] = char(20000 >> 8);
    huge[sof + 6] = char(20000 & 0xff);
    huge[sof + 7] = char(20000 >> 8);
    huge[sof + 8] = char(20000 & 0xff);
    QTest::newRow("JPEG header of 20000x20000") << int(VideoEncoder::Jpeg) << huge;
    // A whole, valid JPEG of 5000 x 5000 pixels of one colour: small on the wire, 100 MB decoded.
    QImage plain(5000, 5000, QImage::Format_RGB32);
    plain.fill(Qt::darkCyan);
    QByteArray big;
    QBuffer bigBuffer(&big);
    bigBuffer.open(QIODevice::WriteOnly);
    plain.save(&bigBuffer, "JPG", 30);
    QVERIFY(big.size() < 1024 * 1484);
    QTest::newRow("JPEG of 5000x5000") << int(VideoEncoder::Jpeg) << big;
    QTest::newRow("JPEG cut short") << int(VideoEncoder::Jpeg) << jpeg.left(40);
    QTest::newRow("JPEG garbage") << int(VideoEncoder::Jpeg) << QByteArray(3000, '\xa5');

    VideoEncoder encoder;
    const QByteArray h264 = encoder.encode(
        TestPictures::frame(TestPictures::picture(320, 240, 0), QVideoFrame::Format_RGB32), VideoEncoder::H264);
    QTest::newRow("H.264 cut short") << int(VideoEncoder::H264) << h264.left(h264.size() / 3);
    QByteArray flipped = h264;
    for (int i = 40; i < flipped.size(); i += 7)
        flipped[i] = char(flipped[i] ^ 0x5a);
    QTest::newRow("H.264 damaged") << int(VideoEncoder::H264) << flipped;
    QTest::newRow("H.264 garbage") << int(VideoEncoder::H264) << QByteArray(6000, '\x01');
}

void TestVideoEncoder::forgedPayloads()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    VideoEncoder decoder;
    QElapsedTimer clock;
    clock.start();
    const QImage image = decoder.decode(payload, type);
    if (type == VideoEncoder::Jpeg)
        QVERIFY(image.isNull());
    // Whatever came out, the decoder still decodes a sound stream afterwards.
    VideoEncoder encoder;
    const QByteArray good = encoder.encode(
        TestPictures::frame(TestPictures::picture(320, 240, 3), QVideoFrame::Format_RGB32), type);
    const QImage decoded = decoder.decode(good, type);
    QVERIFY(!decoded.isNull());
    QCOMPARE(int(FrameStamp::read(decoded).frame), 3);
}

void TestVideoEncoder::decoderPixelLimit()
{
    // A picture above the decoder's pixel limit (a sender with a bigger limit, or a forged one)
    // is not decoded; one at the limit is.
    VideoEncoder encoder;
    const QImage big = TestPictures::picture(4096, 2400, 0);
    QVERIFY(qint64(big.width()) * big.height() > VideoEncoder::kMaxPixels);
    const QByteArray payload = encoder.encode(TestPictures::frame(big, QVideoFrame::Format_RGB32), VideoEncoder::H264);
    QVERIFY(!payload.isEmpty());
    VideoEncoder decoder;
    QVERIFY(decoder.decode(payload, VideoEncoder::H264).isNull());

    VideoEncoder atLimit;
    const QByteArray fits = atLimit.encode(
        TestPictures::frame(TestPictures::picture(4096, 2304, 0), QVideoFrame::Format_RGB32), VideoEncoder::H264);
    VideoEncoder other;
    QCOMPARE(other.decode(fits, VideoEncoder::H264).size(), QSize(4096, 2304));
}

QTEST_GUILESS_MAIN(TestVideoEncoder)
#include "tst_videoencoder.moc"
