// A peer's video sender and receiver threads on the session's real video socket (loopback):
// what goes out on the wire for a frame, the keep-alive, when each thread ends, and what the
// receiver makes of complete, damaged, lost and forged frames.

#include "FrameStamp.h"
#include "LoopbackSession.h"
#include "Participant.h"
#include "SessionManager.h"
#include "StampWatch.h"
#include "TestPictures.h"
#include "VideoEncoder.h"
#include "VideoPacket.h"
#include "VideoProvider.h"
#include "VideoReceiver.h"
#include "VideoSender.h"

#include <QElapsedTimer>
#include <QTest>
#include <QtEndian>

namespace {

struct Wire {
    int index, type, count, length;
};

Wire headerOf(const char *d)
{
    return {qFromLittleEndian<qint32>(d), qFromLittleEndian<qint32>(d + 4), qFromLittleEndian<qint32>(d + 8),
            qFromLittleEndian<qint32>(d + 12)};
}

QVideoFrame cameraFrame(int n)
{
    return TestPictures::frame(TestPictures::picture(640, 480, n), QVideoFrame::Format_YUYV);
}

} // namespace

class TestVideoThreads : public QObject
{
    Q_OBJECT

private:
    LoopbackSession m_session;

    // Every datagram that reaches the peer within the time.
    QList<QByteArray> collect(int peer, int milliseconds)
    {
        QList<QByteArray> datagrams;
        QElapsedTimer clock;
        clock.start();
        char buffer[2048];
        while (clock.elapsed() < milliseconds) {
            const int n = m_session.receiveVideo(peer, buffer, sizeof buffer);
            if (n >= 0)
                datagrams.append(QByteArray(buffer, n));
            else
                QTest::qWait(2);
        }
        return datagrams;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(m_session.start(&why), qPrintable(why));
        m_session.sessionManager()->setActiveSession(true);
    }

    void cleanupTestCase() { m_session.sessionManager()->setActiveSession(false); }

    void senderFragments_data()
    {
        QTest::addColumn<int>("capabilities");
        QTest::addColumn<int>("codec");
        QTest::newRow("peer decodes H.264") << int(Participant::H264Video) << int(VideoH264);
        QTest::newRow("peer without H.264") << 0 << int(VideoJpeg);
    }

    void senderFragments()
    {
        QFETCH(int, capabilities);
        QFETCH(int, codec);
        Participant *peer = m_session.addPeer(false);
        const int index = m_session.peerCount() - 1;
        peer->setCapabilities(capabilities);
        VideoSender sender(peer, m_session.sessionManager());
        sender.start();
        for (int n = 0; n < 3; ++n)
            peer->enqueueOutputFrame(cameraFrame(n));

        // Three frames in whole fragments, then a keep-alive within about a second.
        const QList<QByteArray> datagrams = collect(index, 1600);
        VideoEncoder decoder;
        QByteArray frame;
        QList<int> decoded;
        int keepAlives = 0;
        for (const QByteArray &d : datagrams) {
            QCOMPARE(d.size(), 1500);
            const Wire w = headerOf(d.constData());
            if (w.type == 0) {
                QCOMPARE(d, QByteArray(1500, '\0'));
                ++keepAlives;
                continue;
            }
            QCOMPARE(w.type, codec);
            QVERIFY(w.index >= 0 && w.index < w.count);
            QVERIFY(w.length > 0 && w.length <= 1484);
            if (w.index + 1 < w.count)
                QCOMPARE(w.length, 1484);
            QCOMPARE(d.mid(16 + w.length), QByteArray(1484 - w.length, '\0'));
            if (w.index == 0)
                frame.clear();
            frame += d.mid(16, w.length);
            if (w.index + 1 == w.count) {
                const QImage image = decoder.decode(frame, codec == VideoH264 ? VideoEncoder::H264 : VideoEncoder::Jpeg);
                QVERIFY(!image.isNull());
                decoded.append(FrameStamp::read(image).frame);
            }
        }
        QCOMPARE(decoded, (QList<int>{0, 1, 2}));
        QVERIFY(keepAlives >= 1);

        // It ends by itself once the peer is no longer connected.
        peer->setConnected(false);
        QVERIFY(sender.wait(5000));
    }

    void receiverShowsWholeFramesOnly_data()
    {
        QTest::addColumn<bool>("wholeFrameLost");
        QTest::newRow("a fragment lost") << false;
        // Nothing of the frame arrives: only the frame numbers in the stream tell.
        QTest::newRow("a whole frame lost") << true;
    }

    void receiverShowsWholeFramesOnly()
    {
        QFETCH(bool, wholeFrameLost);
        Participant *peer = m_session.addPeer(false);
        VideoReceiver receiver(peer, m_session.sessionManager());
        VideoProvider *provider = peer->videoProvider();
        VideoEncoder encoder;
        QList<QVector<QByteArray>> frames;
        for (int n = 0; n < 24; ++n)
            frames.append(_VideoPacket::fragment(encoder.encode(cameraFrame(n), VideoEncoder::H264), VideoH264));
        QVERIFY(VideoEncoder::isKeyFrame(frames[0].isEmpty() ? QByteArray() : QByteArray(frames[0][0].mid(16))));

        auto deliver = [&](int n, int skip = -1) {
            for (int i = 0; i < frames[n].size(); ++i) {
                if (i != skip)
                    receiver.receive(frames[n][i]);
            }
        };

        for (int n = 0; n < 4; ++n)
            deliver(n);
        QCOMPARE(provider->inputFrames(), 4);
        // A keep-alive changes nothing.
        QVERIFY(!receiver.receive(QByteArray(1500, '\0')));
        // Frame 4 loses a fragment, or all of them: it is not shown, and the frames after it
        // (which refer to it) wait for the next key frame, which the encoder makes every 12 frames.
        QVERIFY(frames[4].size() >= 2);
        if (!wholeFrameLost)
            deliver(4, 1);
        for (int n = 5; n < 12; ++n)
            deliver(n);
        QCOMPARE(receiver.lostFrames(), wholeFrameLost ? 0 : 1);
        QCOMPARE(receiver.skippedFrames(), 7);
        QCOMPARE(provider->inputFrames(), 4);
        deliver(12);
        QCOMPARE(provider->inputFrames(), 5);
        QCOMPARE(provider->droppedFrames(), 0);
        for (int n = 13; n < 15; ++n)
            deliver(n);
        // The queue holds the newest five; the rest are counted out.
        QCOMPARE(provider->inputFrames(), VideoProvider::kMaxFrames);
        QCOMPARE(provider->droppedFrames(), 2);

        // What is shown, one per tick: whole frames, the newest five.
        StampWatch watch;
        provider->setVideoSurface(&watch);
        provider->setSource(VideoProvider::Remote);
        provider->setEnabled(false); // enabling empties the queues; the timer alone is wanted
        provider->setEnabled(true);
        for (int n = 15; n < 20; ++n)
            deliver(n);
        QTRY_COMPARE(provider->inputFrames(), 0);
        QList<int> numbers;
        for (const StampWatch::Seen &seen : watch.take())
            numbers.append(seen.frame);
        QCOMPARE(numbers.mid(numbers.size() - 3), (QList<int>{17, 18, 19}));
        QCOMPARE(watch.unreadable(), 0);
    }

    void receiverSurvivesForgedDatagrams()
    {
        Participant *peer = m_session.addPeer(false);
        VideoReceiver receiver(peer, m_session.sessionManager());
        receiver.start();
        auto forged = [](qint32 index, qint32 type, qint32 count, qint32 length, int size = 1500) {
            QByteArray d(size, '\x5a');
            if (size >= 16) {
                qToLittleEndian(index, d.data());
                qToLittleEndian(type, d.data() + 4);
                qToLittleEndian(count, d.data() + 8);
                qToLittleEndian(length, d.data() + 12);
            }
            return d;
        };
        const QList<QByteArray> hostile = {
            forged(5, 2, 3, 10), forged(0, 2, 0, 10), forged(0, 1, 1, 2000), forged(0, 2, 0x7fffffff, 1484),
            forged(0, 2, 1024, 1484), forged(0, 2, 1, 1484), forged(0, 1, 1, 1484), forged(0, 2, 1, 1484, 7),
            forged(-3, 2, 2, 20), forged(0, 9, 1, 100), QByteArray(3000, '\x01')};
        for (int round = 0; round < 50; ++round) {
            for (const QByteArray &d : hostile)
                peer->enqueueInputFrameBuffer(d.constData(), d.size());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!peer->hasInputFramesBuffers(), 20000);
        QCOMPARE(peer->videoProvider()->inputFrames(), 0);

        // A real frame afterwards is shown.
        VideoEncoder encoder;
        for (const QByteArray &d : _VideoPacket::fragment(encoder.encode(cameraFrame(7), VideoEncoder::Jpeg), VideoJpeg))
            peer->enqueueInputFrameBuffer(d.constData(), d.size());
        QTRY_COMPARE_WITH_TIMEOUT(peer->videoProvider()->inputFrames(), 1, 10000);

        // Whole H.264 frames cut short or with garbled headers, whose parameters and frame numbers
        // are read before decoding: bounded reads only (the sanitizers watch).
        VideoEncoder h264;
        const QByteArray key = h264.encode(cameraFrame(0), VideoEncoder::H264);
        const QByteArray next = h264.encode(cameraFrame(1), VideoEncoder::H264);
        QList<QByteArray> damaged;
        for (int cut = 1; cut < 120; ++cut)
            damaged << key.left(cut) << key.left(cut) + next.left(cut) << next.left(cut);
        for (int i = 0; i < 200; ++i) {
            QByteArray garbled = key;
            garbled[4 + (i * 7) % 80] = char(garbled[4 + (i * 7) % 80] ^ char(1 << (i % 8)));
            damaged << garbled << next;
        }
        for (const QByteArray &payload : qAsConst(damaged)) {
            for (const QByteArray &d : _VideoPacket::fragment(payload, VideoH264))
                peer->enqueueInputFrameBuffer(d.constData(), d.size());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!peer->hasInputFramesBuffers(), 30000);
        QVERIFY(receiver.isRunning());

        // The receiver ends with the session.
        m_session.sessionManager()->setActiveSession(false);
        QVERIFY(receiver.wait(5000));
        m_session.sessionManager()->setActiveSession(true);
    }
};

QTEST_MAIN(TestVideoThreads)
#include "tst_videothreads.moc"
