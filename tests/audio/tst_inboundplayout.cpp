#include "InboundPlayout.h"
#include "RingBuffer.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// A peer's datagrams through its inbound ring and the playout, block by block: the sender makes
// one 128-frame datagram per block of its own clock, and each arrives before the mix of some
// block of ours, in order, sometimes late. The ring is the real one the participant has.
namespace {

constexpr int kFrames = 128;
constexpr int kBlocksPerSecond = 375;

struct Path
{
    // Datagrams this many blocks late, now and then: every lateEvery blocks, give or take a
    // quarter of it, one datagram is lateDepth blocks late (and those after it queue behind it).
    int lateEvery = 0;
    int lateDepth = 1;
    // Besides, each datagram late by one block with this chance, by two with a tenth of it.
    double lateChance = 0.0;
    // Every other datagram a block late: they arrive two by two.
    bool pairs = false;
    // The sender's clock this much faster (above 0) or slower than ours, in parts per million.
    int driftPpm = 0;
};

struct Run
{
    qint64 dropped = 0;
    qint64 underruns = 0;
    int highestLevel = 0; // frames left in the ring after the mix
    int lowestLevel = 0;
};

class Rig
{
public:
    explicit Rig(const Path &path, quint32 seed = 1)
        : m_path(path)
        , m_random(seed)
    {
    }

    // Blocks of ours, each with what arrived before its mix and then the mix's read.
    Run run(int blocks)
    {
        Run run;
        const qint64 droppedBefore = m_playout.droppedFrames();
        const qint64 underrunsBefore = m_playout.underruns();
        run.lowestLevel = m_ring.size();
        for (int i = 0; i < blocks; ++i) {
            deliver();
            m_playout.read(&m_ring, m_out, kFrames, 1);
            const int level = m_ring.getReadAvail() / 2;
            run.highestLevel = std::max(run.highestLevel, level);
            run.lowestLevel = std::min(run.lowestLevel, level);
            ++m_block;
        }
        run.dropped = m_playout.droppedFrames() - droppedBefore;
        run.underruns = m_playout.underruns() - underrunsBefore;
        return run;
    }

    // Extra datagrams all at once (duplicates, a burst after a stall of the network).
    void burst(int datagrams)
    {
        for (int i = 0; i < datagrams; ++i)
            m_ring.write(reinterpret_cast<const unsigned char *>(m_datagram), int(sizeof m_datagram));
    }

    // A block of ours without a mix (its session stage skipped): what came stays in the ring.
    void skipMix()
    {
        deliver();
        ++m_block;
    }

    // The next datagram the sender makes arrives this many blocks late.
    void lateOnce(int blocks) { m_lateOnce = blocks; }

private:
    // Everything the sender has sent that arrives before this block's mix.
    void deliver()
    {
        while (true) {
            if (m_pendingArrival < 0)
                m_pendingArrival = arrivalOf(m_sent);
            if (m_pendingArrival > m_block)
                return;
            m_ring.write(reinterpret_cast<const unsigned char *>(m_datagram), int(sizeof m_datagram));
            ++m_sent;
            m_pendingArrival = -1;
        }
    }

    qint64 arrivalOf(qint64 datagram)
    {
        // Made at the sender's block datagram, which is this far into our clock.
        const qint64 made = qint64(std::floor(double(datagram) * 1e6 / (1e6 + m_path.driftPpm)));
        int late = 0;
        if (m_path.lateEvery > 0) {
            if (m_nextLate < 0)
                m_nextLate = made + spread(m_path.lateEvery);
            if (made >= m_nextLate) {
                late = m_path.lateDepth;
                m_nextLate = made + spread(m_path.lateEvery);
            }
        }
        if (m_path.lateChance > 0) {
            const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
            if (roll < m_path.lateChance / 10)
                late = std::max(late, 2);
            else if (roll < m_path.lateChance)
                late = std::max(late, 1);
        }
        if (m_lateOnce > 0 && made >= m_block) {
            late = std::max(late, m_lateOnce);
            m_lateOnce = 0;
        }
        if (m_path.pairs && datagram % 2 == 1)
            late = std::max(late, 1);
        m_lastArrival = std::max(m_lastArrival, made + late);
        return m_lastArrival;
    }

    qint64 spread(int every)
    {
        return every - every / 4 + std::uniform_int_distribution<int>(0, every / 2)(m_random);
    }

    Path m_path;
    std::mt19937 m_random;
    RingBuffer m_ring{nullptr, 32768};
    InboundPlayout m_playout;
    short m_datagram[kFrames] = {};
    short m_out[kFrames] = {};
    qint64 m_block = 0;
    qint64 m_sent = 0;
    qint64 m_pendingArrival = -1;
    qint64 m_lastArrival = 0;
    qint64 m_nextLate = -1;
    int m_lateOnce = 0;
};

QByteArray describe(const Run &run)
{
    return QStringLiteral("%1 frames dropped, %2 underruns, level after the mix %3..%4 frames")
        .arg(run.dropped)
        .arg(run.underruns)
        .arg(run.lowestLevel)
        .arg(run.highestLevel)
        .toLatin1();
}

} // namespace

Q_DECLARE_METATYPE(Path)

class TestInboundPlayout : public QObject
{
    Q_OBJECT

private slots:
    void oneClock_data();
    void oneClock();
    void surplusDrains_data();
    void surplusDrains();
    void clockDrift_data();
    void clockDrift();
    void singleLateMoment();
    void missingAudioIsNoLateness();
};

void TestInboundPlayout::oneClock_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<int>("settleSeconds");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("deepestLate");

    QTest::newRow("steady") << Path{} << 1 << 60 << 0;
    Path everySecond;
    everySecond.lateEvery = kBlocksPerSecond;
    QTest::newRow("a block late about every second") << everySecond << 5 << 120 << 1;
    Path often;
    often.lateEvery = kBlocksPerSecond / 3;
    QTest::newRow("a block late three times a second") << often << 5 << 120 << 1;
    Path deep;
    deep.lateEvery = kBlocksPerSecond * 2;
    deep.lateDepth = 2;
    deep.lateChance = 0.005;
    QTest::newRow("two blocks late every two seconds, one now and then") << deep << 10 << 180 << 2;
    Path rare;
    rare.lateEvery = kBlocksPerSecond * 20;
    QTest::newRow("a block late every 20 s") << rare << 55 << 300 << 1;
    Path random;
    random.lateChance = 0.03;
    QTest::newRow("random lateness of up to two blocks") << random << 10 << 180 << 2;
    Path pairs;
    pairs.pairs = true;
    QTest::newRow("two by two") << pairs << 1 << 60 << 1;
}

// On one clock nothing drifts: once the peer's lateness has been seen, the playout keeps just
// the margin it needs, so nothing is dropped and nothing runs dry for minutes; and it keeps no
// more than that.
void TestInboundPlayout::oneClock()
{
    QFETCH(Path, path);
    QFETCH(int, settleSeconds);
    QFETCH(int, seconds);
    QFETCH(int, deepestLate);

    Rig rig(path);
    rig.run(settleSeconds * kBlocksPerSecond);
    const Run settled = rig.run(seconds * kBlocksPerSecond);
    QVERIFY2(settled.dropped == 0 && settled.underruns == 0, describe(settled));
    // The margin: a block for each block of lateness (two by two, one arrives a block early).
    QVERIFY2(settled.highestLevel <= deepestLate * kFrames, describe(settled));
}

void TestInboundPlayout::surplusDrains_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<int>("skippedMixes");

    QTest::newRow("60 datagrams on a steady path") << Path{} << 60 << 0;
    Path jittered;
    jittered.lateEvery = kBlocksPerSecond / 2;
    QTest::newRow("40 datagrams on a path a block late now and then") << jittered << 40 << 0;
    Path random;
    random.lateChance = 0.03;
    QTest::newRow("40 datagrams on a randomly late path") << random << 40 << 0;
    QTest::newRow("a mix skipped on a steady path") << Path{} << 0 << 1;
    QTest::newRow("three mixes skipped on a path a block late now and then") << jittered << 0 << 3;
}

// A real surplus (duplicates, a block of ours that mixed nothing) is given up within a second,
// down to the margin kept before it, without running dry on the way.
void TestInboundPlayout::surplusDrains()
{
    QFETCH(Path, path);
    QFETCH(int, datagrams);
    QFETCH(int, skippedMixes);

    Rig rig(path);
    const Run before = rig.run(30 * kBlocksPerSecond);
    rig.burst(datagrams);
    for (int i = 0; i < skippedMixes; ++i)
        rig.skipMix();
    const qint64 surplus = qint64(datagrams + skippedMixes) * kFrames;
    const Run draining = rig.run(kBlocksPerSecond);
    QVERIFY2(draining.underruns == 0, describe(draining));
    const Run after = rig.run(10 * kBlocksPerSecond);
    QVERIFY2(after.highestLevel <= before.highestLevel, describe(before) + " before; " + describe(after) + " after");
    QVERIFY2(draining.dropped == surplus && after.dropped == 0 && after.underruns == 0,
             describe(draining) + " draining; " + describe(after) + " after");
}

void TestInboundPlayout::clockDrift_data()
{
    QTest::addColumn<Path>("path");

    for (int ppm : {1000, -1000, 200, -200}) {
        Path clean;
        clean.driftPpm = ppm;
        QTest::addRow("%+d ppm", ppm) << clean;
        Path jittered;
        jittered.driftPpm = ppm;
        jittered.lateEvery = kBlocksPerSecond;
        QTest::addRow("%+d ppm, a block late about every second", ppm) << jittered;
        Path random;
        random.driftPpm = ppm;
        random.lateChance = 0.03;
        QTest::addRow("%+d ppm, random lateness of up to two blocks", ppm) << random;
    }
}

// Across two clocks the drift is all that is given up (a faster sender) or runs dry (a slower
// one), a block at a time, and the delay stays where the lateness puts it.
void TestInboundPlayout::clockDrift()
{
    QFETCH(Path, path);
    Rig rig(path);
    rig.run(10 * kBlocksPerSecond);
    const int seconds = 300;
    const Run run = rig.run(seconds * kBlocksPerSecond);
    const double driftBlocks = std::abs(path.driftPpm) * 1e-6 * seconds * kBlocksPerSecond;
    const qint64 expected = qint64(std::lround(driftBlocks));
    // What the drift brings is all that goes (give or take a block at either end of the run); the
    // bound on the level below makes sure it does go.
    const QByteArray drift = describe(run) + ", drift " + QByteArray::number(expected) + " blocks";
    if (path.driftPpm > 0) {
        QVERIFY2(run.underruns == 0, qPrintable(drift));
        QVERIFY2(run.dropped <= (expected + 2) * kFrames, qPrintable(drift));
    } else {
        QVERIFY2(run.dropped <= 2 * kFrames, qPrintable(drift));
        QVERIFY2(run.underruns <= expected + 2, qPrintable(drift));
    }
    QVERIFY2(run.highestLevel <= 4 * kFrames, describe(run));
}

// One late moment on a steady path (a thread woken late once) is not lateness to keep a margin
// for: it costs its gap, and within a second the delay is the floor again.
void TestInboundPlayout::singleLateMoment()
{
    Rig rig(Path{});
    rig.run(20 * kBlocksPerSecond);
    rig.lateOnce(3);
    const Run late = rig.run(kBlocksPerSecond);
    QVERIFY2(late.underruns == 1 && late.dropped == 3 * kFrames, describe(late));
    const Run after = rig.run(10 * kBlocksPerSecond);
    QVERIFY2(after.highestLevel == 0 && after.dropped == 0 && after.underruns == 0, describe(after));
}

// Datagrams that never come (a slower clock, blocks the peer's stream was not called for) lower
// the count for good: no margin is kept for them, so a surplus after them still goes.
void TestInboundPlayout::missingAudioIsNoLateness()
{
    Path slower;
    slower.driftPpm = -100;
    Rig rig(slower);
    rig.run(120 * kBlocksPerSecond);
    rig.burst(1);
    const Run draining = rig.run(kBlocksPerSecond);
    QVERIFY2(draining.dropped == kFrames && draining.underruns == 0, describe(draining));
}

QTEST_GUILESS_MAIN(TestInboundPlayout)
#include "tst_inboundplayout.moc"
