#include "JackServer.h"
#include "JackTestClient.h"
#include "LatencyRig.h"
#include "UdpRelay.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

// The delay of a session from A's input to B's output, with two whole client processes on one
// JACK dummy server (tests/common/LatencyRig), counted in blocks. The floor is two blocks: one to
// take the sound in at A, one to play it out at B; A sends what it takes in within the same block,
// and B mixes what arrived before it reads its output. Every block held anywhere on the way (a
// rate converter, a mix heard a block late, a ring with no target) adds one, and one such block
// fails the test.
namespace {

constexpr double kBlock = LatencyRig::kBlock;
// The designed delay, in blocks.
constexpr double kDesigned = 2.0;
// Bursts spaced well apart (the probe ignores its input for 4800 frames after a detection).
constexpr int kSpacing = 6000;

double median(std::vector<double> values)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

} // namespace

class TestSessionLatency : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<LatencyRig> m_rig;

    QString describe(const std::vector<double> &delays) const
    {
        QStringList blocks;
        for (double d : delays)
            blocks.append(QString::number(d / kBlock, 'f', 2));
        return QStringLiteral("delays in blocks: ") + blocks.join(QLatin1Char(' '));
    }

    QJsonObject peerOfB()
    {
        return m_rig->command(1, cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().at(0).toObject();
    }

    double skippedBlocks(int client)
    {
        return m_rig->command(client, cmd(QStringLiteral("state"))).value(QStringLiteral("skippedBlocks")).toDouble(-1);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_sessionlatency"));
        m_rig = std::make_unique<LatencyRig>(1);
        if (!m_rig->start()) {
            if (m_rig->why().contains(QStringLiteral("namespace")))
                QSKIP(qPrintable(QStringLiteral("needs a network namespace of its own: ") + m_rig->why()));
            QFAIL(qPrintable(m_rig->why() + QStringLiteral("\n") + m_rig->stderrText()));
        }
        QVERIFY2(m_rig->join(), qPrintable(m_rig->why()));
    }

    void cleanupTestCase()
    {
        m_rig.reset();
    }

    // The settled delay is the floor; a regression of one block is three.
    void delayIsAtTheFloor()
    {
        QTest::qWait(1000);
        const std::vector<double> delays = m_rig->measure(30, kSpacing);
        QVERIFY2(delays.size() >= 20, qPrintable(describe(delays)));
        const double blocks = median(delays) / kBlock;
        qInfo("median delay %.2f blocks over %zu bursts", blocks, delays.size());
        QVERIFY2(std::abs(blocks - kDesigned) < 0.5, qPrintable(describe(delays)));
    }

    // Another client of the JACK server appears mid-session: the engine sees a new device
    // table, which leaves the user's choices as they were, so the stream is not restarted:
    // no connection moves, no burst goes missing, the delay stays.
    void anotherJackClientChangesNothing()
    {
        const QString ports[3] = {m_rig->clientNameOfA() + QStringLiteral(":inport 0"),
                                  m_rig->clientNameOfB() + QStringLiteral(":outport 0"),
                                  m_rig->clientNameOfB() + QStringLiteral(":inport 0")};
        JackTestClient newcomer(m_rig->serverOfB().name(), QStringLiteral("newcomer"));
        QVERIFY(newcomer.open());
        QStringList before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = newcomer.connections(ports[i]);
        QVERIFY2(!before[0].isEmpty() && !before[1].isEmpty(), qPrintable(newcomer.ports().join(QLatin1Char(' '))));

        // The engines scan the devices every 3 s: this stretch covers two scans of each.
        int emitted = 0;
        const std::vector<double> delays = m_rig->measure(60, kSpacing, &emitted);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(newcomer.connections(ports[i]), before[i]);
        // A restart loses bursts and delays others by tens of blocks; the machine may make a
        // cycle late now and then, which costs a burst or a few blocks (one burst of 60 came 4.3
        // blocks late in a run with nothing else on eight cores).
        const QString heard = QStringLiteral("%1 of %2 bursts; ").arg(delays.size()).arg(emitted) + describe(delays);
        QVERIFY2(int(delays.size()) >= emitted - 3, qPrintable(heard));
        QVERIFY2(*std::max_element(delays.begin(), delays.end()) / kBlock < kDesigned + 8.0, qPrintable(heard));
        const double blocks = median(delays) / kBlock;
        QVERIFY2(std::abs(blocks - kDesigned) < 0.5, qPrintable(describe(delays)));
    }

    // The GUI thread holds the session lock only to swap the lists: no block of either client
    // skips its session stage through a video start, a leave and a join. Each swap holds the lock
    // for microseconds, and a block whose try of the lock happens to fall inside one of them is
    // skipped: a few dozen swaps make that one run in a few dozen, for one block. Work done under
    // the lock (a thread joined, a capture stopped, a datagram sent) costs a block for every few
    // milliseconds it takes, every time.
    void noBlockSkipsItsSessionStage()
    {
        m_rig->command(0, cmd(QStringLiteral("video"), {{QStringLiteral("on"), true}}));
        QTest::qWait(1500);
        m_rig->command(0, cmd(QStringLiteral("video"), {{QStringLiteral("on"), false}}));
        QVERIFY2(m_rig->leave(), qPrintable(m_rig->why()));
        QVERIFY2(m_rig->join(), qPrintable(m_rig->why()));
        QTest::qWait(1500);
        for (int client = 0; client < 2; ++client) {
            // Counted from the client's start: the first join counts too.
            const double skipped = skippedBlocks(client);
            qInfo("client %d skipped %.0f blocks", client, skipped);
            QVERIFY2(skipped >= 0 && skipped <= 1, qPrintable(QString::number(skipped)));
        }
        // And the new session sits at the floor too. Over as many bursts as the first session's
        // floor is measured: on two busy cores the delay of a new session swung between two
        // and three blocks for its first seconds, and ten bursts put the median on the edge.
        const std::vector<double> delays = m_rig->measure(30, kSpacing);
        QVERIFY2(!delays.empty() && std::abs(median(delays) / kBlock - kDesigned) < 0.5, qPrintable(describe(delays)));
    }

    // A relay between the two clients: first as a plain hop, then with up to 6 ms of random delay
    // (±3 ms around its mean). A burst of duplicated datagrams piles audio up in B's ring; within
    // a second it is given back and the delay is the settled one again. Underruns stay rare
    // without jitter and bounded with it.
    void relayWithJitterAndDuplicates()
    {
        QVERIFY(m_rig->leave());
        UdpRelay relay;
        QVERIFY(relay.start());
        m_rig->announceAudioPorts(relay.portForB(), relay.portForA());
        QVERIFY2(m_rig->join(), qPrintable(m_rig->why()));
        m_rig->announceAudioPorts(0, 0);
        QTest::qWait(1500);
        QVERIFY(relay.forwarded() > 100);

        // A plain hop: the floor, or a block above it when the relay's own thread wakes late on
        // a loaded machine; no underrun to speak of.
        const double underrunsBefore = peerOfB().value(QStringLiteral("underruns")).toDouble();
        const long lateWakesBefore = relay.lateWakes();
        const int lateCyclesBefore = JackServer::lateClients(m_rig->serverOfB().output());
        std::vector<double> delays = m_rig->measure(10, kSpacing);
        QVERIFY2(delays.size() >= 8 && median(delays) / kBlock > kDesigned - 0.5 && median(delays) / kBlock < kDesigned + 1.5,
                 qPrintable(describe(delays)));
        const double plainUnderruns = peerOfB().value(QStringLiteral("underruns")).toDouble() - underrunsBefore;
        // A late wake of the relay's thread, or a JACK cycle of either client that ran late,
        // costs a block or two; a few of them over the measurement (hundreds of blocks) are the
        // machine's, and each is allowed two underruns on top of a small slack. A steady
        // shortfall of the playout shows as an underrun every few blocks: a hundred and more.
        const long machineLate = (relay.lateWakes() - lateWakesBefore)
            + (JackServer::lateClients(m_rig->serverOfB().output()) - lateCyclesBefore);
        qInfo("plain hop: %.0f underruns, %ld late wakes of the relay or late cycles", plainUnderruns, machineLate);
        QVERIFY2(plainUnderruns <= 10 + 2 * machineLate,
                 qPrintable(QStringLiteral("%1 underruns, %2 late wakes or cycles").arg(plainUnderruns).arg(machineLate)));

        // With jitter the ring keeps a margin for it: the delay settles a little above the floor.
        relay.setJitterMicroseconds(3000);
        QTest::qWait(2000);
        const double jitterFrom = peerOfB().value(QStringLiteral("underruns")).toDouble();
        const std::vector<double> settled = m_rig->measure(16, kSpacing);
        QVERIFY2(settled.size() >= 12, qPrintable(describe(settled)));
        const double settledBlocks = median(settled) / kBlock;
        qInfo("settled delay with jitter: %.2f blocks", settledBlocks);
        QVERIFY2(settledBlocks >= kDesigned - 0.5 && settledBlocks < kDesigned + 4.0, qPrintable(describe(settled)));

        // The burst: 40 datagrams twice, about 100 ms of audio too much.
        const double droppedBefore = peerOfB().value(QStringLiteral("framesDropped")).toDouble();
        relay.duplicate(40);
        QTest::qWait(1000);
        const std::vector<double> after = m_rig->measure(16, kSpacing);
        QVERIFY2(after.size() >= 12, qPrintable(describe(after)));
        qInfo("a second after the burst: %.2f blocks", median(after) / kBlock);
        // The burst put 40 blocks into the ring; what is left of it is within the margin that the
        // jitter itself moves by on a loaded machine.
        QVERIFY2(median(after) / kBlock < settledBlocks + 2.0, qPrintable(QStringLiteral("settled %1; ").arg(settledBlocks) + describe(after)));
        const QJsonObject peer = peerOfB();
        QVERIFY2(peer.value(QStringLiteral("framesDropped")).toDouble() - droppedBefore >= 30 * kBlock,
                 qPrintable(QJsonDocument(peer).toJson(QJsonDocument::Compact)));
        // The latency B shows for A is bounded as in the end-to-end test: half the round trip plus
        // at most eight blocks of stereo waiting in the ring, burst or not.
        const int network = peer.value(QStringLiteral("networkLatency")).toInt(-1);
        const int shown = peer.value(QStringLiteral("averageLatency")).toInt(-1);
        QVERIFY2(network >= 0 && shown >= network && shown <= network + int(8 * 512 / 2 * 1000 / 48000),
                 qPrintable(QStringLiteral("%1 ms, network %2 ms").arg(shown).arg(network)));
        // Jitter of up to 6 ms is up to two blocks late: an underrun now and then, not one a block.
        const double jitterUnderruns = peer.value(QStringLiteral("underruns")).toDouble() - jitterFrom;
        qInfo("underruns: %.0f without jitter, %.0f in %.1f s with it", plainUnderruns, jitterUnderruns, 2.0 * 16 * kSpacing / 48000.0 + 1.0);
        QVERIFY2(jitterUnderruns < 100, qPrintable(QString::number(jitterUnderruns)));
        QVERIFY(m_rig->leave());
        relay.stop();
        QVERIFY2(m_rig->join(), qPrintable(m_rig->why()));
    }
};

QTEST_GUILESS_MAIN(TestSessionLatency)
#include "tst_sessionlatency.moc"
