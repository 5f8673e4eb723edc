/*
 * Drives a Participant through its public calls and checks what it returns, signals, queues and
 * logs, without opening a network connection. Table-driven tests take their rows from the matching
 * _data slot; the others build their input inline. Tests that need a Participant construct a fresh
 * one, so queue contents, latency samples and counters do not carry over between tests. Two tests
 * also run real threads: one holds a frame release open while another thread queues a datagram,
 * the other checks that destroying a Participant waits for its video threads.
 */
#include "Logger.h"
#include "Participant.h"
#include "RingBuffer.h"

#include <QAbstractVideoBuffer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

// Qt Test calls the private slots as tests and pairs a slot with its _data slot by name, so
// renaming one without the other leaves the test without its rows.
class tst_Participant : public QObject
{
    Q_OBJECT

private slots:
    void endpointChoice_data();
    void endpointChoice();
    void startLogsTheChoice();
    void latency_data();
    void latency();
    void implausibleRoundTripsAreIgnored_data();
    void implausibleRoundTripsAreIgnored();
    void averageLatencyAddsInboundDelay_data();
    void averageLatencyAddsInboundDelay();
    void capability_data();
    void capability();
    void setterSignals();
    void frameQueuesKeepTheNewestFive();
    void datagramQueueIsBounded();
    void datagramQueueCutsAt1500();
    void datagramIntakeDoesNotWaitForTheFrameQueue();
    void audioReceiveStoresWholeDatagramsOnly_data();
    void audioReceiveStoresWholeDatagramsOnly();
    void sendsWithoutSocketsFail();
    void stopVideoThreadsWaitsForBoth();
};

void tst_Participant::endpointChoice_data()
{
    QTest::addColumn<QString>("ownPublic");
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QList<int>>("ports");

    // The public and local ports differ in every position, so a result that mixes the two sets or
    // swaps audio, video and control cannot pass.
    const QJsonObject full{
        {"public_address", "203.0.113.7"}, {"public_port", 40000}, {"public_video_port", 40001},
        {"public_control_port", 40002}, {"local_address", "192.168.1.20"}, {"local_port", 50000},
        {"local_video_port", 50001}, {"local_control_port", 50002}};
    QTest::newRow("same public address") << "203.0.113.7" << full << true << "192.168.1.20"
                                         << QList<int>{50000, 50001, 50002};
    QTest::newRow("other public address") << "198.51.100.1" << full << false << "203.0.113.7"
                                          << QList<int>{40000, 40001, 40002};
    QTest::newRow("prefix is not equal") << "203.0.113.70" << full << false << "203.0.113.7"
                                         << QList<int>{40000, 40001, 40002};
    // A payload without port keys still yields an endpoint: the address is kept and the three
    // ports come out as 0.
    QTest::newRow("missing ports read 0") << "198.51.100.1"
                                          << QJsonObject{{"public_address", "203.0.113.7"}} << false
                                          << "203.0.113.7" << QList<int>{0, 0, 0};
}

void tst_Participant::endpointChoice()
{
    QFETCH(QString, ownPublic);
    QFETCH(QJsonObject, payload);
    QFETCH(bool, local);
    QFETCH(QString, address);
    QFETCH(QList<int>, ports);

    const Participant::Endpoint chosen = Participant::chooseEndpoint(payload, ownPublic);
    QCOMPARE(chosen.local, local);
    QCOMPARE(chosen.address, address);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. The order is audio, video, control, as in the ports column.
    QCOMPARE((QList<int>{chosen.audioPort, chosen.videoPort, chosen.controlPort}), ports);
}

void tst_Participant::startLogsTheChoice()
{
    Participant participant;
    // Both spies must exist before start() runs, since a spy records only signals emitted after
    // its construction.
    QSignalSpy connected(&participant, &Participant::connectedChanged);
    QSignalSpy id(&participant, &Participant::idChanged);
    participant.start(QJsonObject{{"user_id", "u1"}, {"user_name", "Ann"}, {"stereo", true},
                                  {"public_address", "203.0.113.7"}, {"public_port", 40000},
                                  {"public_video_port", 40001}, {"public_control_port", 40002}});
    QCOMPARE(participant.id(), QStringLiteral("u1"));
    QCOMPARE(participant.name(), QStringLiteral("Ann"));
    QVERIFY(participant.stereo());
    QVERIFY(participant.connected());
    QCOMPARE(connected.count(), 1);
    // start() sets the id without emitting idChanged, while the move to connected is announced
    // exactly once.
    QCOMPARE(id.count(), 0);
    QVERIFY(participant.audioEndpoint().isValid());
    QCOMPARE(participant.controlEndpoint().port(), quint16(40002));
    // The log is searched with contains() because the console may hold other text too. The
    // bracketed ports are in the order audio, video, control.
    QVERIFY(Logger::instance()->console().contains(
        "Participant is on a public network: 203.0.113.7:[40000|40001|40002]"));
}

void tst_Participant::latency_data()
{
    QTest::addColumn<QList<long long>>("roundTrips");
    QTest::addColumn<QList<int>>("latencies");
    // A sample adds half its round trip divided by five, and slots not yet filled count as zero.
    // With 40 ms pongs the first gives 40 / 10 = 4, the second 80 / 10 = 8, and from the fifth on
    // the value stays at 200 / 10 = 20.
    QTest::newRow("40 ms pongs") << QList<long long>{40, 40, 40, 40, 40, 40, 40}
                                 << QList<int>{4, 8, 12, 16, 20, 20, 20};
    // The single 100 contributes 10 for as long as it is among the last five samples; the sixth
    // sample pushes it out and the latency falls to 0.
    QTest::newRow("window of five") << QList<long long>{100, 0, 0, 0, 0, 0}
                                    << QList<int>{10, 10, 10, 10, 10, 0};
}

void tst_Participant::latency()
{
    QFETCH(QList<long long>, roundTrips);
    QFETCH(QList<int>, latencies);
    Participant participant;
    QSignalSpy changed(&participant, &Participant::averageLatencyChanged);
    for (int i = 0; i < roundTrips.size(); ++i) {
        participant.setRoundTripTime(roundTrips[i]);
        QCOMPARE(participant.networkLatency(), latencies[i]);
        // No audio has been received, so there is no buffering delay to add and the average equals
        // the network latency.
        QCOMPARE(participant.averageLatency(), latencies[i]);
    }
    // The signal fires for each accepted sample, even when the value stays the same, as with the
    // repeated 20s in the first row.
    QCOMPARE(changed.count(), roundTrips.size());
}

void tst_Participant::implausibleRoundTripsAreIgnored_data()
{
    QTest::addColumn<long long>("roundTrip");
    QTest::newRow("negative") << -5LL;
    QTest::newRow("above a minute") << 60001LL;
    QTest::newRow("far future") << 1700000000000LL;
}

void tst_Participant::implausibleRoundTripsAreIgnored()
{
    QFETCH(long long, roundTrip);
    Participant participant;
    participant.setRoundTripTime(50);
    // Created after the 50 ms sample, so the spy counts only what the implausible value triggers.
    QSignalSpy changed(&participant, &Participant::averageLatencyChanged);
    participant.setRoundTripTime(roundTrip);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(participant.networkLatency(), 5);
    participant.setRoundTripTime(60000); // a minute is still taken
    // (50 + 60000) / 10 = 6005, which also shows that the rejected value took no slot in the
    // window: a stored -5 would have given 6004, and a stored 60001 would have given 12005.
    QCOMPARE(participant.networkLatency(), 6005);
}

void tst_Participant::averageLatencyAddsInboundDelay_data()
{
    QTest::addColumn<int>("buffered");
    QTest::addColumn<int>("network");
    QTest::addColumn<int>("expected");
    // Buffered audio counts as 96 bytes per millisecond, so 9600 bytes are 100 ms.
    QTest::newRow("9600 bytes") << 9600 << 0 << 100;
    // 2048 / 96 is 21.33, cut to 21, and 21 + 15 = 36.
    QTest::newRow("2048 bytes truncated with network") << 2048 << 15 << 36;
    QTest::newRow("odd byte count") << 3 << 0 << 0;
}

void tst_Participant::averageLatencyAddsInboundDelay()
{
    QFETCH(int, buffered);
    QFETCH(int, network);
    QFETCH(int, expected);
    Participant participant;
    std::vector<char> bytes(size_t(buffered), 1);
    participant.audioReceive(bytes.data(), buffered);
    participant.setAverageLatency(network);
    QCOMPARE(participant.averageLatency(), expected);
}

void tst_Participant::capability_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("h264");
    QTest::addColumn<bool>("stereo");
    // The mask is a set of bits: 2 stands for H264Video and 4 for StereoAudio, so 6 carries both.
    QTest::newRow("6") << 6 << true << true;
    QTest::newRow("2") << 2 << true << false;
    QTest::newRow("4") << 4 << false << true;
    QTest::newRow("0") << 0 << false << false;
}

void tst_Participant::capability()
{
    QFETCH(int, mask);
    QFETCH(bool, h264);
    QFETCH(bool, stereo);
    Participant participant;
    participant.setCapabilities(mask);
    QCOMPARE(participant.capability(Participant::H264Video), h264);
    QCOMPARE(participant.capability(Participant::StereoAudio), stereo);
}

void tst_Participant::setterSignals()
{
    Participant participant;
    QSignalSpy gain(&participant, &Participant::gainChanged);
    QSignalSpy connected(&participant, &Participant::connectedChanged);
    QSignalSpy route(&participant, &Participant::routeChanged);
    participant.setGain(0.5f);
    participant.setGain(0.5f);
    // Gain and route signal on every set, even with an unchanged value. The connected flag below
    // signals only on a real change.
    QCOMPARE(gain.count(), 2);
    QCOMPARE(participant.gain(), 0.5f);
    participant.setRoute(Participant::Right);
    participant.setRoute(Participant::Right);
    QCOMPARE(route.count(), 2);
    participant.setConnected(false);
    // A new participant is already disconnected, so neither setConnected(false) nor
    // disconnectPeer() changes anything or emits.
    QCOMPARE(connected.count(), 0);
    participant.disconnectPeer();
    QCOMPARE(connected.count(), 0);
    participant.setConnected(true);
    participant.setConnected(true);
    QCOMPARE(connected.count(), 1);
    participant.disconnectPeer();
    QCOMPARE(connected.count(), 2);
    QVERIFY(!participant.connected());
}

void tst_Participant::frameQueuesKeepTheNewestFive()
{
    Participant participant;
    for (int i = 0; i < 7; ++i) {
        // The smallest real frame: one ARGB32 pixel, 4 bytes in total and 4 bytes per line. The
        // start time serves as a serial number to recognise the frame after dequeuing.
        QVideoFrame frame(4, QSize(1, 1), 4, QVideoFrame::Format_ARGB32);
        frame.setStartTime(i);
        participant.enqueueOutputFrame(frame);
        participant.enqueueInputFrame(frame);
    }
    // Seven frames into a queue of five drop two, and the counter covers the output and input
    // queues together, hence 4. Frames 0 and 1 are the ones lost, so reading starts at 2.
    QCOMPARE(participant.droppedFrames(), 4);
    for (int i = 2; i < 7; ++i) {
        QVERIFY(participant.hasOutputFrames());
        QVERIFY(participant.hasInputFrames());
        QCOMPARE(participant.dequeueOutputFrame().startTime(), qint64(i));
        QCOMPARE(participant.dequeueInputFrame().startTime(), qint64(i));
    }
    QVERIFY(!participant.hasOutputFrames());
    QVERIFY(!participant.hasInputFrames());
}

void tst_Participant::datagramQueueIsBounded()
{
    Participant participant;
    const int flood = Participant::kMaxInputDatagrams + 10;
    for (int i = 0; i < flood; ++i) {
        const QByteArray bytes = QByteArray::number(i);
        participant.enqueueInputFrameBuffer(bytes.constData(), bytes.size());
    }
    QCOMPARE(participant.droppedInputFrameBuffers(), 10);
    // The ten oldest datagrams make room for the newest, so the first one left carries the text
    // "10" and the order of arrival is kept.
    for (int i = 10; i < flood; ++i) {
        QVERIFY(participant.hasInputFramesBuffers());
        QCOMPARE(participant.dequeueInputFrameBuffer().data(), QByteArray::number(i));
    }
    QVERIFY(!participant.hasInputFramesBuffers());
}

void tst_Participant::datagramQueueCutsAt1500()
{
    Participant participant;
    // A payload over 1500 bytes is shortened to its first 1500 rather than refused.
    participant.enqueueInputFrameBuffer(QNetworkDatagram(QByteArray(2000, 'x')));
    participant.enqueueInputFrameBuffer(QNetworkDatagram(QByteArray()));
    QCOMPARE(participant.dequeueInputFrameBuffer().data(), QByteArray(1500, 'x'));
    QCOMPARE(participant.dequeueInputFrameBuffer().data(), QByteArray());
}

namespace {
// A frame buffer whose release stalls until the test lets it go: it stands for a large decoded
// frame whose memory takes long to give back.
class StallingBuffer : public QAbstractVideoBuffer
{
public:
    StallingBuffer(QSemaphore *releasing, QSemaphore *proceed)
        : QAbstractVideoBuffer(NoHandle), m_releasing(releasing), m_proceed(proceed)
    {
    }
    // Runs on whichever thread drops the last reference to the frame. It first reports that the
    // release has begun, then blocks that thread until the test releases m_proceed.
    ~StallingBuffer() override
    {
        m_releasing->release();
        m_proceed->acquire();
    }
    MapMode mapMode() const override { return NotMapped; }
    uchar *map(MapMode, int *, int *) override { return nullptr; }
    void unmap() override {}

private:
    // Both semaphores are borrowed, so they must outlive the buffer.
    QSemaphore *m_releasing;
    QSemaphore *m_proceed;
};
} // namespace

void tst_Participant::datagramIntakeDoesNotWaitForTheFrameQueue()
{
    // The audio callback queues video datagrams; it must not wait while a video thread drops an
    // old frame from the full input frame queue.
    Participant participant;
    QSemaphore releasing;
    QSemaphore proceed;
    // The stalling frame goes in first, which makes it the oldest and therefore the next to be
    // dropped. The test keeps no copy of it, since another reference would stop the drop from
    // destroying the buffer.
    participant.enqueueInputFrame(
        QVideoFrame(new StallingBuffer(&releasing, &proceed), QSize(1, 1), QVideoFrame::Format_ARGB32));
    // Starting at 1 fills the queue exactly to kMaxFrames without dropping anything yet.
    for (int i = 1; i < Participant::kMaxFrames; ++i)
        participant.enqueueInputFrame(QVideoFrame(4, QSize(1, 1), 4, QVideoFrame::Format_ARGB32));

    std::thread receiver([&participant] {
        participant.enqueueInputFrame(QVideoFrame(4, QSize(1, 1), 4, QVideoFrame::Format_ARGB32));
    });
    // Once this succeeds, the receiver thread is known to be stuck inside the release of the old
    // frame, so the datagram below is queued during the stall and not before or after it.
    QVERIFY(releasing.tryAcquire(1, 10000));

    std::atomic<bool> queued{false};
    std::thread callback([&participant, &queued] {
        participant.enqueueInputFrameBuffer("x", 1);
        queued = true;
    });
    // The outcome is stored and checked only after the joins. A failing QVERIFY returns from the
    // function at once, and destroying a std::thread that is still joinable ends the process.
    const bool tookIt = QTest::qWaitFor([&queued] { return queued.load(); }, 3000);
    proceed.release();
    callback.join();
    receiver.join();
    QVERIFY(tookIt);
    QCOMPARE(participant.dequeueInputFrameBuffer().data(), QByteArray("x"));
    QCOMPARE(participant.droppedFrames(), 1);
}

void tst_Participant::audioReceiveStoresWholeDatagramsOnly_data()
{
    QTest::addColumn<int>("prefill");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("stored");
    QTest::newRow("fits") << 0 << 512 << 512;
    // 500 bytes are free, and the 512-byte datagram is dropped whole instead of being cut to fit,
    // so nothing is added.
    QTest::newRow("512 with 500 free is dropped") << Participant::kRingSize - 500 << 512 << 0;
    // The ring can be filled to its last byte; no slot is held back.
    QTest::newRow("exactly fits") << Participant::kRingSize - 256 << 256 << 256;
    QTest::newRow("empty datagram") << 0 << 0 << 0;
}

void tst_Participant::audioReceiveStoresWholeDatagramsOnly()
{
    QFETCH(int, prefill);
    QFETCH(int, length);
    QFETCH(int, stored);
    Participant participant;
    // The extra byte keeps data() pointing at real storage when the length is 0, which an empty
    // vector does not promise.
    std::vector<char> fill(size_t(prefill) + 1, 0);
    participant.audioInboundBuffer()->write(reinterpret_cast<unsigned char *>(fill.data()), prefill);
    std::vector<char> datagram(size_t(length) + 1, 7);
    participant.audioReceive(datagram.data(), length);
    // The received counter includes datagrams that were dropped for lack of room. The prefill is
    // written straight to the ring and so does not count.
    QCOMPARE(participant.audioBytesReceived(), qint64(length));
    QCOMPARE(participant.audioInboundBuffer()->getReadAvail(), prefill + stored);
}

void tst_Participant::sendsWithoutSocketsFail()
{
    Participant participant;
    // Setting an endpoint alone is not enough to send: without sockets the three sends return -1,
    // and the audio byte counter stays at 0.
    participant.setEndpoint("127.0.0.1", 1, 2, 3);
    char bytes[16] = {};
    QCOMPARE(participant.audioSend(bytes, 16), -1);
    QCOMPARE(participant.videoSend(bytes, 16), -1);
    QCOMPARE(participant.controlSend(bytes, 16), -1);
    QCOMPARE(participant.audioBytesSent(), 0);
}

namespace {
// Runs until interruption is requested and sets finishedCleanly as its very last step, so the flag
// is true only if run() was allowed to reach its end.
class SpinningThread : public QThread
{
protected:
    void run() override
    {
        while (!isInterruptionRequested())
            msleep(1);
        msleep(20); // wind-down that the caller must wait for
        finishedCleanly = true;
    }

public:
    std::atomic<bool> finishedCleanly{false};
};
} // namespace

void tst_Participant::stopVideoThreadsWaitsForBoth()
{
    // Declared outside the inner block so that they outlive the participant and can be inspected
    // after it is gone.
    SpinningThread sender;
    SpinningThread receiver;
    {
        Participant participant;
        participant.stopVideoThreads(); // none yet: returns at once
        participant.setVideoThreads(&sender, &receiver);
        receiver.start();
        sender.start();
    } // destruction stops them
    // The flags are read without any wait here. The 20 ms wind-down means they can be relied on
    // only because the destructor waited for both threads, rather than just asking them to stop.
    QVERIFY(sender.finishedCleanly);
    QVERIFY(receiver.finishedCleanly);
    QVERIFY(sender.isFinished());
    QVERIFY(receiver.isFinished());
}

// Generates a main() with a QCoreApplication, so the tests need no display. The moc include below
// is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_Participant)
#include "tst_participant.moc"
