/*
 * Drives the audio kernel block by block as a sound device would, and checks the samples,
 * datagrams, meters and counters that come out. The static arithmetic is tested on its own first,
 * then streaming() without a session, then with peers on loopback sockets, and last the delay and
 * the heap use of a session block. In the session tests a peer sends before the block runs, so the
 * block finds its datagram waiting. The loopback session lives through the whole run and gathers
 * peers, while the kernel and the local participant are made afresh for each test.
 */
#include "AllocationProbe.h"
#include "AudioKernel.h"
#include "RecordingManager.h"
#include "LoopbackSession.h"
#include "Logger.h"
#include "Participant.h"
#include "RingBuffer.h"
#include "SRConverter.h"
#include "SessionManager.h"
#include "VolumeMeterItem.h"

#include <QFile>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTest>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The kernel with the session's state held by the test. The session manager cannot yet be driven
// into a session on its own; everything else here is real: its bound sockets, the participants,
// their rings and the peers on loopback.
class SessionKernel : public AudioKernel
{
public:
    // Off until a test sets it, so the streaming tests run without the session stage.
    bool active = false;
    // Not owned, like the peers below: whoever sets these pointers keeps the participants alive
    // while blocks run.
    Participant *local = nullptr;
    QList<Participant *> peers;

protected:
    // The kernel asks these three for its session state, so a change to the fields takes effect at
    // the next block that reads them.
    bool sessionActive() const override { return active; }
    Participant *localParticipant() const override { return local; }
    QList<Participant *> remoteParticipants() const override { return peers; }
};

using Block = std::vector<short>;

// Interleaved block with one value per channel. channels must be 1 or 2: with 1 the right value is
// ignored, and with 0 the block would be empty while the loop still writes to it.
Block constantInput(int frames, int channels, short left, short right)
{
    Block block(size_t(frames) * size_t(channels));
    for (int k = 0; k < frames; ++k) {
        block[size_t(k * channels)] = left;
        if (channels == 2)
            block[size_t(k * 2 + 1)] = right;
    }
    return block;
}

} // namespace

// Qt runs initTestCase once, then init and cleanup around each test and each data row. Peers are
// added to the shared session and stay there, which is why tests work out their index from
// peerCount() right after addPeer instead of starting at 0.
class tst_AudioKernel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Arithmetic.
    void saturate_data();
    void saturate();
    void applyGain_data();
    void applyGain();
    void wrapAdd_data();
    void wrapAdd();
    void halfSum_data();
    void halfSum();
    void channelsSent_data();
    void channelsSent();
    void mixRoutes_data();
    void mixRoutes();
    void twoPeersWrapInTheMix();

    // The streaming path.
    void setSampleRateSetsUpTheConverter();
    void localGainSaturatesTheInputInPlace();
    void monitorAddsTheInputWithWrapAround_data();
    void monitorAddsTheInputWithWrapAround();
    void mutedSelfMetersSilence();
    void toneContinuesItsPhase();
    void heldLockNeverBlocksAndKeepsTheLastChoices();
    void busySessionLockSkipsTheStage();
    void busyDialogMeterIsSkipped_data();
    void busyDialogMeterIsSkipped();

    // The session stage over loopback.
    void datagramSizes_data();
    void datagramSizes();
    void monoDatagramsCarryTheLeftChannel();
    void receivedDatagrams_data();
    void receivedDatagrams();
    void unknownSenderIsDropped();
    void peersAreMixedByRoute_data();
    void peersAreMixedByRoute();
    void mutedPeerDrainsAndMetersSilence();
    void oversizedBlockSendsNothing();

    // Delay through the kernel, counted in blocks.
    void peerIsHeardUnfilteredInItsOwnBlock();
    void delaySettlesBackAfterDisturbance_data();
    void delaySettlesBackAfterDisturbance();
    void sessionBlockAllocatesNothing();

private:
    // Runs equal blocks in a row and hands back the output of the last one if asked. Zero input
    // channels stand for a device without input.
    void runBlocks(int blocks, int inputChannels, short left, short right, Block *lastOutput = nullptr,
                   int frames = 128);
    // One block in which the peer has sent one mono block of silence (or of the marker) first.
    void peerBlock(int index, Block *output, bool marker = false);
    // Blocks from the one whose datagram carries the marker to the one that plays it (0: the same
    // block); -1 when it never comes.
    int markerDelay(int index);

    // Declared first so that it is destroyed last, after the session and the kernel.
    std::unique_ptr<Logger> m_logger;
    std::unique_ptr<LoopbackSession> m_session;
    std::unique_ptr<SessionKernel> m_kernel;
    std::unique_ptr<Participant> m_self;
};

void tst_AudioKernel::initTestCase()
{
    m_logger = std::make_unique<Logger>();
    m_session = std::make_unique<LoopbackSession>();
    QString error;
    // A failure here keeps the tests from running, so none of them has to check that the session's
    // sockets are there.
    QVERIFY2(m_session->start(&error), qPrintable(error));
}

void tst_AudioKernel::init()
{
    // A new kernel starts with its counters at zero and no converter, so the tests can compare
    // counters with absolute numbers.
    m_kernel = std::make_unique<SessionKernel>();
    m_kernel->setSessionManager(m_session->sessionManager());
    m_kernel->setSampleRate(48000);
    m_self = std::make_unique<Participant>();
    m_kernel->local = m_self.get();
}

void tst_AudioKernel::cleanup()
{
    // The kernel goes first because it still points to the local participant.
    m_kernel.reset();
    m_self.reset();
    // Fresh peers for every test: nothing left in their rings or sockets.
    for (int i = 0; i < m_session->peerCount(); ++i) {
        // The loop covers the peers of earlier tests too, as the session keeps them all.
        m_session->drainAudio(i);
        m_session->participant(i)->setConnected(false);
    }
}

// --- Arithmetic -----------------------------------------------------------------------------------

void tst_AudioKernel::saturate_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<int>("expected");
    // Fractions are cut off toward zero and values outside 16 bits stop at the nearest limit. The
    // limit has to be applied before the conversion, since converting an out-of-range float to an
    // integer is undefined in C++.
    QTest::newRow("in range") << 1234.9f << 1234;
    QTest::newRow("negative truncates toward zero") << -1.9f << -1;
    QTest::newRow("above") << 40000.7f << 32767;
    QTest::newRow("below") << -40000.0f << -32768;
    QTest::newRow("+inf") << std::numeric_limits<float>::infinity() << 32767;
    QTest::newRow("-inf") << -std::numeric_limits<float>::infinity() << -32768;
    // NaN compares false with both limits, so clamping alone would let it through; it is expected
    // to become silence.
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("huge") << 3.0e38f << 32767;
}

void tst_AudioKernel::saturate()
{
    QFETCH(float, value);
    QFETCH(int, expected);
    QCOMPARE(int(AudioKernel::saturate(value)), expected);
}

void tst_AudioKernel::applyGain_data()
{
    QTest::addColumn<int>("sample");
    QTest::addColumn<float>("gain");
    QTest::addColumn<int>("expected");
    // The product is formed in floating point and then saturated: 30000 * 1.5 = 45000 becomes
    // 32767. Halves are cut toward zero, so 1001 gives 500 and -3 gives -1.
    QTest::newRow("1.5 x 30000 saturates") << 30000 << 1.5f << 32767;
    QTest::newRow("1.5 x -30000 saturates") << -30000 << 1.5f << -32768;
    QTest::newRow("unity") << -32768 << 1.0f << -32768;
    QTest::newRow("half, truncated") << 1001 << 0.5f << 500;
    QTest::newRow("half of -3 is -1") << -3 << 0.5f << -1;
    QTest::newRow("zero gain") << 12345 << 0.0f << 0;
    QTest::newRow("NaN gain") << 12345 << std::numeric_limits<float>::quiet_NaN() << 0;
    // 2 times infinity is infinity, which saturates like any other value that is too large.
    QTest::newRow("infinite gain") << 2 << std::numeric_limits<float>::infinity() << 32767;
    QTest::newRow("negative gain") << 100 << -2.0f << -200;
}

void tst_AudioKernel::applyGain()
{
    QFETCH(int, sample);
    QFETCH(float, gain);
    QFETCH(int, expected);
    QCOMPARE(int(AudioKernel::applyGain(short(sample), gain)), expected);
}

void tst_AudioKernel::wrapAdd_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << 1 << 2 << 3;
    // The sum is taken modulo 65536: 40000 - 65536 = -25536, and -40000 + 65536 = 25536. This is
    // unlike applyGain, which stops at the limits.
    QTest::newRow("20000 + 20000 wraps") << 20000 << 20000 << -25536;
    QTest::newRow("-20000 + -20000 wraps") << -20000 << -20000 << 25536;
    QTest::newRow("max + 1") << 32767 << 1 << -32768;
    QTest::newRow("min + min") << -32768 << -32768 << 0;
}

void tst_AudioKernel::wrapAdd()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, expected);
    QCOMPARE(int(AudioKernel::wrapAdd(short(a), short(b))), expected);
}

void tst_AudioKernel::halfSum_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("expected");
    // The sum is halved toward zero, so -3 gives -1 where an arithmetic shift would give -2.
    // Adding in a wider type keeps two maxima at 65534 / 2 = 32767 instead of wrapping. The
    // opposite limits sum to -1, which halves to 0.
    QTest::newRow("-3, 0") << -3 << 0 << -1;
    QTest::newRow("3, 0") << 3 << 0 << 1;
    QTest::newRow("max, max: no overflow") << 32767 << 32767 << 32767;
    QTest::newRow("min, min: no overflow") << -32768 << -32768 << -32768;
    QTest::newRow("opposite") << 32767 << -32768 << 0;
}

void tst_AudioKernel::halfSum()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, expected);
    QCOMPARE(int(AudioKernel::halfSum(short(a), short(b))), expected);
}

void tst_AudioKernel::channelsSent_data()
{
    QTest::addColumn<int>("input");
    QTest::addColumn<bool>("stereoPeer");
    QTest::addColumn<int>("expected");
    // The result is the smaller of what the input has and what the peer takes: mono input is not
    // doubled for a stereo peer, and stereo is reduced to one channel for a mono peer.
    QTest::newRow("no input") << 0 << true << 0;
    QTest::newRow("mono to stereo peer") << 1 << true << 1;
    QTest::newRow("mono to mono peer") << 1 << false << 1;
    QTest::newRow("stereo to stereo peer") << 2 << true << 2;
    QTest::newRow("stereo to mono peer") << 2 << false << 1;
}

void tst_AudioKernel::channelsSent()
{
    QFETCH(int, input);
    QFETCH(bool, stereoPeer);
    QFETCH(int, expected);
    QCOMPARE(AudioKernel::channelsSent(input, stereoPeer), expected);
}

void tst_AudioKernel::mixRoutes_data()
{
    QTest::addColumn<bool>("stereo");
    QTest::addColumn<int>("route");
    QTest::addColumn<QList<int>>("peer");
    QTest::addColumn<QList<int>>("expected"); // the mix after adding to (100, 200)

    QTest::newRow("stereo, both") << true << int(Participant::LeftAndRight) << QList<int>{-3, 7}
                                  << QList<int>{97, 207};
    // A stereo peer routed to one side is folded down first: (-3 + 0) / 2 = -1 is added to the
    // left, 100 becoming 99, and the right keeps its 200. In the next row (5 + 10) / 2 = 7 goes to
    // the right.
    QTest::newRow("stereo, left gets the half-sum") << true << int(Participant::Left)
                                                    << QList<int>{-3, 0} << QList<int>{99, 200};
    QTest::newRow("stereo, right gets the half-sum") << true << int(Participant::Right)
                                                     << QList<int>{5, 10} << QList<int>{100, 207};
    QTest::newRow("mono, both") << false << int(Participant::LeftAndRight) << QList<int>{-50}
                                << QList<int>{50, 150};
    QTest::newRow("mono, left") << false << int(Participant::Left) << QList<int>{-50}
                                << QList<int>{50, 200};
    QTest::newRow("mono, right") << false << int(Participant::Right) << QList<int>{-50}
                                 << QList<int>{100, 150};
    // A route outside the known values leaves the mix as it was, so such a peer is silent.
    QTest::newRow("unknown route adds nothing") << true << 7 << QList<int>{1000, 1000}
                                                << QList<int>{100, 200};
    // 100 + 32767 = 32867 wraps to -32669, while 200 - 32768 = -32568 fits.
    QTest::newRow("stereo sum wraps") << true << int(Participant::LeftAndRight)
                                      << QList<int>{32767, -32768} << QList<int>{-32669, -32568};
}

void tst_AudioKernel::mixRoutes()
{
    QFETCH(bool, stereo);
    QFETCH(int, route);
    QFETCH(QList<int>, peer);
    QFETCH(QList<int>, expected);
    short mix[2] = {100, 200};
    // value(1) gives 0 for the one-element lists of the mono rows, where an index would be out of
    // range.
    short block[2] = {short(peer.value(0)), short(peer.value(1))};
    AudioKernel::mixInto(mix, block, 1, stereo, route);
    // The outer parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    QCOMPARE((QList<int>{mix[0], mix[1]}), expected);
}

void tst_AudioKernel::twoPeersWrapInTheMix()
{
    short mix[4] = {0, 0, 0, 0};
    const short first[2] = {20000, 1};
    const short second[2] = {20000, 2};
    // Two mono frames per peer, both sent to the left, so even positions of the mix are written
    // and odd ones stay 0. Frame 0 sums to 40000 and wraps to -25536; frame 1 gives 1 + 2 = 3.
    AudioKernel::mixInto(mix, first, 2, false, Participant::Left);
    AudioKernel::mixInto(mix, second, 2, false, Participant::Left);
    QCOMPARE(int(mix[0]), -25536);
    QCOMPARE(int(mix[1]), 0);
    QCOMPARE(int(mix[2]), 3);
}

// --- The streaming path -----------------------------------------------------------------------

void tst_AudioKernel::setSampleRateSetsUpTheConverter()
{
    AudioKernel kernel;
    QSignalSpy spy(&kernel, &AudioKernel::sampleRateChanged);
    // There is no converter until a rate is set, so code that runs before that has to expect null.
    QVERIFY(!kernel.converter());
    kernel.setSampleRate(44100);
    QVERIFY(kernel.converter());
    QCOMPARE(kernel.sampleRate(), 44100);
    // The session side runs at 48000 Hz. Output goes from there to the device, 44100 / 48000 =
    // 0.91875, and input takes the inverse.
    QCOMPARE(kernel.converter()->outputRatio(), 44100.0f / 48000.0f);
    QCOMPARE(kernel.converter()->inputRatio(), 48000.0f / 44100.0f);
    QCOMPARE(spy.count(), 1);
    SRConverter *converter = kernel.converter();
    kernel.setSampleRate(48000);
    // A second rate reconfigures the same converter object instead of replacing it, so pointers
    // taken earlier stay valid.
    QCOMPARE(kernel.converter(), converter);
    QCOMPARE(kernel.converter()->outputRatio(), 1.0f);
    QCOMPARE(kernel.inputChannelCount(), 1);
}

void tst_AudioKernel::localGainSaturatesTheInputInPlace()
{
    m_self->setGain(1.5f);
    Block input{30000, -30000, 1000, -3};
    // The output is stereo, so 4 frames need 8 samples however many channels the input has.
    Block output(8, 0);
    m_kernel->streaming(output.data(), input.data(), 4, 1);
    // streaming() rewrites the caller's input buffer. 30000 * 1.5 saturates at 32767, and -3 * 1.5
    // = -4.5 is cut to -4.
    QCOMPARE(input, (Block{32767, -32768, 1500, -4}));
}

void tst_AudioKernel::monitorAddsTheInputWithWrapAround_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<Block>("input");
    QTest::addColumn<Block>("expected"); // the output, which held 30000 in every sample

    // A mono sample is added to both channels: 30000 + 10000 = 40000 wraps to -25536 on the left
    // and the right alike. Stereo input is added to its own side.
    QTest::newRow("mono input in both channels") << 1 << Block{10000, -100}
                                                 << Block{-25536, -25536, 29900, 29900};
    QTest::newRow("stereo input channel by channel") << 2 << Block{10000, -100, 0, 5}
                                                     << Block{-25536, 29900, 30000, 30005};
    QTest::newRow("no input adds nothing") << 0 << Block{} << Block{30000, 30000, 30000, 30000};
}

void tst_AudioKernel::monitorAddsTheInputWithWrapAround()
{
    QFETCH(int, channels);
    QFETCH(Block, input);
    QFETCH(Block, expected);
    m_self->setMonitor(true);
    // The converter has no mix yet, so the block keeps what it held; the monitor adds to it.
    Block output(4, 30000);
    m_kernel->streaming(output.data(), input.empty() ? nullptr : input.data(), 2, channels);
    QCOMPARE(output, expected);

    m_self->setMonitor(false);
    // With the monitor off the same call leaves the output as it was, which shows that the change
    // above came from the monitor.
    Block quiet(4, 30000);
    Block again = input;
    m_kernel->streaming(quiet.data(), again.empty() ? nullptr : again.data(), 2, channels);
    QCOMPARE(quiet, Block(4, 30000));
}

void tst_AudioKernel::mutedSelfMetersSilence()
{
    VolumeMeterItem meter;
    m_self->setVolumeMeter(&meter);
    Block input;
    Block output(256, 0);
    for (int i = 0; i < 20; ++i) {
        // Built anew for each block, because streaming() changes the input in place and would
        // otherwise be fed its own result.
        input = constantInput(128, 2, 20000, 20000);
        m_kernel->streaming(output.data(), input.data(), 128, 2);
    }
    // The level has to be clearly up before muting, or the comparison below would say nothing.
    QVERIFY2(meter.leftLevel() > 0.3f, qPrintable(QString::number(meter.leftLevel())));
    QCOMPARE(meter.channelCount(), 2);

    m_self->setMuted(true);
    m_self->setMonitor(true);
    const float before = meter.leftLevel();
    for (int i = 0; i < 50; ++i) {
        input = constantInput(128, 2, 20000, 20000);
        m_kernel->streaming(output.data(), input.data(), 128, 2);
    }
    // Muting zeroes the input buffer itself, so no later use of that block, such as the monitor
    // switched on above, can pass on the voice.
    QCOMPARE(input, Block(256, 0));
    // A lower level shows that the meter is still fed while muted, with silence, rather than left
    // standing at its last value.
    QVERIFY(meter.leftLevel() < before);
    // The meter is a local and dies before m_self does in cleanup, so the pointer must be taken
    // back here.
    m_self->setVolumeMeter(nullptr);
}

void tst_AudioKernel::toneContinuesItsPhase()
{
    Block first(256), second(256), whole(512);
    AudioKernel a;
    a.setSampleRate(48000);
    // Two calls of 128 frames have to equal one call of 256 from a second kernel. A phase
    // restarted at each block would make second repeat first, with a click at the joint.
    a.toneInterleaved(false, first.data(), 128);
    a.toneInterleaved(false, second.data(), 128);
    AudioKernel b;
    b.setSampleRate(48000);
    b.toneInterleaved(false, whole.data(), 256);
    for (int i = 0; i < 256; ++i) {
        QCOMPARE(first[size_t(i)], whole[size_t(i)]);
        // 128 stereo frames are 256 samples, hence the offset into the long block.
        QCOMPARE(second[size_t(i)], whole[size_t(256 + i)]);
    }
    // The phase advances before the first sample; the amplitude is 8191 at most.
    QCOMPARE(int(whole[0]), int(std::trunc(std::sin(2 * M_PI * 440 / 48000) * 0.25 * 32767)));
    short peak = 0;
    for (short s : whole)
        peak = std::max<short>(peak, short(std::abs(s)));
    // One period at 440 Hz is about 109 frames, so 256 frames pass the crest more than once and a
    // sample lands close to it. 0.25 * 32767 = 8191.75 is cut to 8191.
    QVERIFY(peak <= 8191 && peak > 8000);
    // Muted: zeros.
    Block muted(256, 1);
    // The block starts out as ones, so the zeros prove that a muted tone writes silence instead of
    // leaving the buffer alone.
    a.toneInterleaved(true, muted.data(), 128);
    QCOMPARE(muted, Block(256, 0));
}

namespace {
// Holds the session lock on another thread, as the GUI thread does while it changes the session.
class LockHolder
{
public:
    // Returns once the lock is really held: the thread signals m_held after locking, and the
    // constructor waits for that. Without the handshake a test could run its block before the lock
    // was taken.
    LockHolder()
    {
        m_thread.reset(QThread::create([this] {
            // Locked and unlocked on the same thread, as a QMutex requires; m_release keeps that
            // thread parked in between.
            SessionManager::sessionMutex.lock();
            m_held.release();
            m_release.acquire();
            SessionManager::sessionMutex.unlock();
        }));
        m_thread->start();
        m_held.acquire();
    }
    ~LockHolder() { release(); }
    // May be called more than once. A test can let go early, and the destructor's call then finds
    // no thread and returns.
    void release()
    {
        if (!m_thread)
            return;
        m_release.release();
        // The thread must have finished before reset(), since destroying a running QThread aborts
        // the program. It also means the lock is free once release() returns.
        m_thread->wait();
        m_thread.reset();
    }

private:
    // The semaphores are declared before the thread, so they outlive it.
    QSemaphore m_held;
    QSemaphore m_release;
    std::unique_ptr<QThread> m_thread;
};
} // namespace

void tst_AudioKernel::heldLockNeverBlocksAndKeepsTheLastChoices()
{
    // A block that can read the local user's choices...
    m_self->setMuted(true);
    Block input = constantInput(128, 1, 100, 100);
    Block output(256, 0);
    m_kernel->streaming(output.data(), input.data(), 128, 1);
    QCOMPARE(input, Block(128, 0));

    // ...then the GUI thread holds the session lock (and might be releasing the participant): the
    // next block does not wait, does not touch it, and keeps the choices it last read.
    LockHolder holder;
    m_kernel->local = nullptr; // read now, it would leave the block unmuted
    m_self->setMuted(false);
    // Filled again, because the muted block before left the buffer at zero and the check would
    // pass without any work.
    input = constantInput(128, 1, 100, 100);
    // Were the kernel to wait for the lock, this call would hang: the holder lets go when it
    // leaves the scope, after the block.
    m_kernel->streaming(output.data(), input.data(), 128, 1);
    // Zeros show that the mute read in the first block still applies, although the flag has been
    // cleared and the participant taken away since.
    QCOMPARE(input, Block(128, 0));
    // Without a session there is no stage to skip.
    QCOMPARE(m_kernel->skippedSessionBlocks(), 0);
}

void tst_AudioKernel::busySessionLockSkipsTheStage()
{
    Participant *peer = m_session->addPeer(false);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;

    // The GUI thread holds the session lock: the blocks do not wait for it, and send nothing.
    LockHolder holder;
    Block input = constantInput(128, 1, 100, 100);
    Block output(256, 0);
    for (int i = 0; i < 3; ++i)
        m_kernel->streaming(output.data(), input.data(), 128, 1);
    QCOMPARE(m_kernel->skippedSessionBlocks(), 3);
    // Gives datagrams sent by mistake time to arrive on loopback before the socket is found empty.
    QTest::qWait(20);
    QVERIFY(m_session->drainAudio(index).isEmpty());
    holder.release();

    // The next block catches up: the three blocks kept and its own all go out now. Any of them
    // left behind in the outbound ring would be delay added to every block for the rest of the
    // session.
    m_kernel->streaming(output.data(), input.data(), 128, 1);
    QCOMPARE(m_kernel->skippedSessionBlocks(), 3);
    // The blocks sent nothing while the lock was held but were kept, so this one call has four to
    // send and must leave the ring at zero.
    QCOMPARE(peer->audioOutboundBuffer()->getReadAvail(), 0);
    // 128 mono samples of 2 bytes per block. The four blocks go out as separate datagrams, not as
    // one of 1024 bytes.
    const QList<int> expected{256, 256, 256, 256};
    QList<int> sizes;
    // The macro evaluates its expression repeatedly until it matches, so each try adds what has
    // arrived since and the comma operator yields the whole list. One more evaluation after the
    // match adds nothing.
    QTRY_COMPARE((sizes += m_session->drainAudio(index), sizes), expected);
}

void tst_AudioKernel::busyDialogMeterIsSkipped_data()
{
    QTest::addColumn<bool>("tone");
    QTest::newRow("input test") << false;
    QTest::newRow("output test") << true;
}

void tst_AudioKernel::busyDialogMeterIsSkipped()
{
    QFETCH(bool, tone);
    VolumeMeterItem meter;
    m_kernel->setDialogVolumeMeter(&meter);
    Block input = constantInput(128, 2, 20000, 20000);
    Block output(256, 0);
    // The two dialog tests feed the same meter by different calls, so the locking is checked on
    // both paths.
    auto block = [&] {
        if (tone)
            m_kernel->toneInterleaved(false, output.data(), 128);
        else
            m_kernel->passthroughInterleaved(input.data(), 128, 2);
    };

    // The GUI thread holds the meter's lock, as it does while it swaps the meter: the audio
    // thread's block goes on without waiting, and unmetered.
    QMutexLocker gui(&m_kernel->dialogMeterLock());
    std::atomic<bool> done{false};
    std::thread audio([&] {
        block();
        done = true;
    });
    // The wait is bounded so that a block stuck on the lock becomes a failed check rather than a
    // hang.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 5000);
    // Unlock, join, then check. Unlocking lets a stuck block finish so that join() returns, and
    // the join must precede a check that may leave the function, since destroying a joinable
    // std::thread ends the program.
    gui.unlock();
    audio.join();
    QVERIFY2(finished, "the audio thread waited for the dialog meter's lock");
    // The skipped block is not made up for later: its loud samples leave the level at exactly 0.
    QCOMPARE(meter.leftLevel(), 0.0f);

    // Once the lock is free the next block is metered.
    block();
    QVERIFY(meter.leftLevel() > 0.0f);
    // The kernel outlives this local meter, so it has to let go of it before the function ends.
    m_kernel->setDialogVolumeMeter(nullptr);
}

// --- The session stage over loopback ------------------------------------------------------------

void tst_AudioKernel::runBlocks(int blocks, int inputChannels, short left, short right,
                                Block *lastOutput, int frames)
{
    Block output(size_t(frames) * 2, 0);
    for (int i = 0; i < blocks; ++i) {
        // At least one channel is built even without input, because constantInput cannot make a
        // block of none; the kernel is then given a null pointer and 0 channels instead.
        Block input = constantInput(frames, qMax(1, inputChannels), left, right);
        // Cleared each time, because streaming() can leave what the buffer held in place and the
        // monitor adds to it.
        std::fill(output.begin(), output.end(), 0);
        m_kernel->streaming(output.data(), inputChannels ? input.data() : nullptr, unsigned(frames),
                            inputChannels);
    }
    if (lastOutput)
        *lastOutput = output;
}

void tst_AudioKernel::datagramSizes_data()
{
    QTest::addColumn<int>("inputChannels");
    QTest::addColumn<bool>("stereoCapable");
    QTest::addColumn<int>("size");
    // 128 frames of 2 bytes per channel: 256 bytes for mono and 512 for stereo. Without input the
    // peer still gets a datagram per block, with no payload.
    QTest::newRow("mono input") << 1 << true << 256;
    QTest::newRow("stereo input, stereo peer") << 2 << true << 512;
    QTest::newRow("stereo input, mono peer") << 2 << false << 256;
    QTest::newRow("no input: empty datagrams") << 0 << true << 0;
}

void tst_AudioKernel::datagramSizes()
{
    QFETCH(int, inputChannels);
    QFETCH(bool, stereoCapable);
    QFETCH(int, size);
    Participant *peer = m_session->addPeer(stereoCapable);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;

    runBlocks(10, inputChannels, 1000, -1000);
    QList<int> sizes;
    // Waits until ten have arrived; the exact count is checked afterwards, so an eleventh datagram
    // would fail the test.
    QTRY_VERIFY((sizes += m_session->drainAudio(index), sizes.size() >= 10));
    // One datagram per block, all of one size.
    QCOMPARE(sizes.size(), 10);
    QCOMPARE(sizes.count(size), 10);
    // Payload bytes alone are counted, so the row without input expects 0 after ten datagrams.
    QCOMPARE(peer->audioBytesSent(), qint64(10 * size));
}

void tst_AudioKernel::monoDatagramsCarryTheLeftChannel()
{
    Participant *peer = m_session->addPeer(false);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;
    runBlocks(20, 2, 4000, -4000);

    // After the converter's start-up, the datagrams carry the left channel only.
    short datagram[256];
    int length = -1;
    int last = -1;
    // Waits for the first datagram only; the loop below then takes the others until none is left
    // and keeps the last.
    QTRY_VERIFY((length = m_session->receiveAudio(index, datagram, sizeof datagram)) >= 0);
    while (length >= 0) {
        last = length;
        // Received into a buffer of its own, so that the final call, which finds nothing, cannot
        // disturb the datagram kept for the check.
        short next[256];
        length = m_session->receiveAudio(index, next, sizeof next);
        if (length >= 0)
            std::copy(next, next + 128, datagram);
    }
    QCOMPARE(last, 256);
    for (int k = 0; k < 128; ++k) {
        const short sample = datagram[k];
        // The opposite channels tell the cases apart: the left gives 4000, a half-sum would give 0
        // and the right -4000.
        QVERIFY2(std::abs(sample - 4000) < 50, qPrintable(QString::number(sample)));
    }
}

void tst_AudioKernel::receivedDatagrams_data()
{
    QTest::addColumn<bool>("stereoBefore");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("stereoAfter");
    QTest::addColumn<bool>("stored");

    // Exactly 256 bytes mean a mono block and 512 a stereo one, and these sizes switch the peer's
    // flag. Other sizes leave it, and are stored if they hold whole frames under the current flag:
    // 2 bytes for mono, 4 for stereo. So 300 passes for a stereo peer, while 302 leaves 2 bytes
    // over and is dropped.
    QTest::newRow("256 clears the stereo flag") << true << 256 << false << true;
    QTest::newRow("512 sets it") << false << 512 << true << true;
    QTest::newRow("300 leaves it, stored whole") << true << 300 << true << true;
    QTest::newRow("100 from a mono peer is stored") << false << 100 << false << true;
    QTest::newRow("empty datagram") << false << 0 << false << true;
    QTest::newRow("1000 bytes are received whole") << false << 1000 << false << true;
    QTest::newRow("odd size is dropped") << false << 301 << false << false;
    QTest::newRow("half a stereo frame is dropped") << true << 302 << true << false;
}

void tst_AudioKernel::receivedDatagrams()
{
    QFETCH(bool, stereoBefore);
    QFETCH(int, size);
    QFETCH(bool, stereoAfter);
    QFETCH(bool, stored);

    Participant *peer = m_session->addPeer(true);
    const int index = m_session->peerCount() - 1;
    peer->setStereo(stereoBefore);
    m_kernel->peers = {peer};
    m_kernel->active = true;

    QByteArray payload(size, '\x11');
    // Sent before the block runs, so streaming() finds it waiting on its socket.
    QCOMPARE(m_session->sendAudio(index, payload.constData(), size), size);
    Block output(256, 0);
    m_kernel->streaming(output.data(), nullptr, 128, 0);

    QCOMPARE(peer->stereo(), stereoAfter);
    // Whatever the mix took from the ring, what stays is whole frames of the peer.
    QCOMPARE(peer->audioInboundBuffer()->getReadAvail() % (stereoAfter ? 4 : 2), 0);
    // Counted as received whatever became of it: the metrics report what the peer sent.
    QCOMPARE(peer->audioBytesReceived(), qint64(size));
    QCOMPARE(m_kernel->droppedAudioDatagrams(), qint64(stored ? 0 : 1));
    // What was stored is all there, less the one block the mix took.
    const int mixed = peer->audioInboundBuffer()->getReadAvail() + (stereoAfter ? 512 : 256);
    // Holds when the datagram fills at least one block, since the mix then takes exactly one: of
    // 1000 mono bytes 256 are played and 744 stay. With less than a block the amount taken is not
    // known here.
    if (stored && size >= (stereoAfter ? 512 : 256))
        QCOMPARE(mixed, size);
}

void tst_AudioKernel::unknownSenderIsDropped()
{
    Participant *peer = m_session->addPeer(false);
    Participant *stranger = m_session->addPeer(false);
    const int strangerIndex = m_session->peerCount() - 1;
    // The stranger's socket sends, but only the first peer is in the session.
    m_kernel->peers = {peer};
    m_kernel->active = true;
    Q_UNUSED(stranger)
    QByteArray payload(256, '\x22');
    // Sent from a socket the session knows, but whose participant is not among the kernel's peers.
    QCOMPARE(m_session->sendAudio(strangerIndex, payload.constData(), 256), 256);

    // A disconnected participant takes nothing either.
    Participant *off = m_session->addPeer(false);
    off->setConnected(false);
    m_kernel->peers = {peer, off};
    QCOMPARE(m_session->sendAudio(m_session->peerCount() - 1, payload.constData(), 256), 256);

    Block output(256, 0);
    m_kernel->streaming(output.data(), nullptr, 128, 0);
    QCOMPARE(peer->audioBytesReceived(), qint64(0));
    QCOMPARE(off->audioBytesReceived(), qint64(0));
    // The counter is for malformed datagrams of known, connected peers. Those from strangers or
    // disconnected participants are passed over and counted nowhere checked here.
    QCOMPARE(m_kernel->droppedAudioDatagrams(), qint64(0));
}

void tst_AudioKernel::peersAreMixedByRoute_data()
{
    QTest::addColumn<bool>("stereo");
    QTest::addColumn<int>("route");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("right");
    QTest::newRow("mono peer, both") << false << int(Participant::LeftAndRight) << 3000 << 3000;
    QTest::newRow("mono peer, left") << false << int(Participant::Left) << 3000 << 0;
    QTest::newRow("mono peer, right") << false << int(Participant::Right) << 0 << 3000;
    QTest::newRow("stereo peer, both") << true << int(Participant::LeftAndRight) << 3000 << -2000;
    // Folded to one side the peer gives (3000 - 2000) / 2 = 500, and the other side stays silent.
    QTest::newRow("stereo peer, left") << true << int(Participant::Left) << 500 << 0;
}

void tst_AudioKernel::peersAreMixedByRoute()
{
    QFETCH(bool, stereo);
    QFETCH(int, route);
    QFETCH(int, left);
    QFETCH(int, right);

    // Capable of stereo in the mono rows too: how a peer is mixed follows from the datagrams it
    // sends, not from what it can receive.
    Participant *peer = m_session->addPeer(true);
    const int index = m_session->peerCount() - 1;
    peer->setRoute(route);
    VolumeMeterItem meter;
    peer->setVolumeMeter(&meter);
    m_kernel->peers = {peer};
    m_kernel->active = true;

    // The peer sends one block per block, as a client would: 3000 on the left, -2000 on the right.
    const Block datagram = stereo ? constantInput(128, 2, 3000, -2000) : constantInput(128, 1, 3000, 0);
    Block output;
    for (int i = 0; i < 30; ++i) {
        // The size is in bytes, two per sample. With one datagram for each block played, the ring
        // neither runs dry nor fills up.
        QVERIFY(m_session->sendAudio(index, datagram.data(), int(datagram.size() * 2)) > 0);
        runBlocks(1, 1, 0, 0, &output);
    }
    // Nobody set this flag in the test; it was taken from the size of the datagrams.
    QCOMPARE(peer->stereo(), stereo);
    // Through the rate converter the level settles on the peer's.
    for (int k = 0; k < 128; ++k) {
        QVERIFY2(std::abs(output[size_t(2 * k)] - left) < 60, qPrintable(QString::number(output[size_t(2 * k)])));
        QVERIFY2(std::abs(output[size_t(2 * k + 1)] - right) < 60, qPrintable(QString::number(output[size_t(2 * k + 1)])));
    }
    QVERIFY(meter.leftLevel() > 0.05f);
    QCOMPARE(meter.channelCount(), stereo ? 2 : 1);
    peer->setVolumeMeter(nullptr);
}

void tst_AudioKernel::mutedPeerDrainsAndMetersSilence()
{
    Participant *peer = m_session->addPeer(false);
    const int index = m_session->peerCount() - 1;
    // Muting a peer must not stop the reading of its ring. Otherwise the blocks would pile up and
    // old sound would play once the peer is unmuted.
    peer->setMuted(true);
    VolumeMeterItem meter;
    peer->setVolumeMeter(&meter);
    m_kernel->peers = {peer};
    m_kernel->active = true;

    const Block datagram = constantInput(128, 1, 20000, 0);
    Block output;
    for (int i = 0; i < 30; ++i) {
        m_session->sendAudio(index, datagram.data(), 256);
        runBlocks(1, 1, 0, 0, &output);
    }
    // Read from its ring all along (it does not fill up), silent, and metered silent.
    QVERIFY(peer->audioBytesReceived() == 30 * 256);
    // At most one mono block may be waiting after 30 were received, 7680 bytes in all.
    QVERIFY(peer->audioInboundBuffer()->getReadAvail() <= 256);
    QCOMPARE(output, Block(256, 0));
    QCOMPARE(meter.leftLevel(), 0.0f);
    QCOMPARE(meter.channelCount(), 1);
    peer->setVolumeMeter(nullptr);
}

void tst_AudioKernel::oversizedBlockSendsNothing()
{
    Participant *peer = m_session->addPeer(true);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;
    // Blocks of 2048 frames with an active session and a connected peer, yet no datagram may
    // leave, neither whole nor cut into pieces.
    runBlocks(3, 1, 1000, 1000, nullptr, 2048);
    QTest::qWait(20);
    QVERIFY(m_session->drainAudio(index).isEmpty());

    // A block larger than the kernel handles at all plays silence.
    Block output(size_t(AudioKernel::kMaxBlockFrames + 1) * 2, 7);
    m_kernel->streaming(output.data(), nullptr, AudioKernel::kMaxBlockFrames + 1, 0);
    QCOMPARE(output, Block(output.size(), 0));
}

// --- Delay through the kernel ---------------------------------------------------------------------

namespace {
// Far from the zeros around it, and compared exactly, which works because the path at 48000 Hz
// does not alter samples.
constexpr short kMarker = 20000;
}

void tst_AudioKernel::peerBlock(int index, Block *output, bool marker)
{
    Block datagram(128, 0);
    // Frame 5 of the mono datagram comes out as samples 10 and 11 of the stereo output.
    if (marker)
        datagram[5] = kMarker;
    // Inside a helper a failed check leaves the helper only; the test goes on but is marked as
    // failed.
    QCOMPARE(m_session->sendAudio(index, datagram.data(), 256), 256);
    runBlocks(1, 1, 0, 0, output);
}

// Advances the stream by the blocks it needs, one if there is no delay. It looks at frame 5 alone,
// so it finds delays of whole blocks; a shift by part of a block would give -1.
int tst_AudioKernel::markerDelay(int index)
{
    Block output;
    for (int block = 0; block < 20; ++block) {
        peerBlock(index, &output, block == 0);
        if (output[10] == kMarker)
            return block;
    }
    return -1;
}

// At the device's own rate nothing stands between the peer's samples and the output: no filter
// and no block held back, and the mix is made before the output block is read.
void tst_AudioKernel::peerIsHeardUnfilteredInItsOwnBlock()
{
    Participant *peer = m_session->addPeer(false);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;

    Block output;
    peerBlock(index, &output, true);
    // Frame 5 of the mono datagram, on both channels, exactly; its neighbours silent.
    QCOMPARE(output[10], kMarker);
    QCOMPARE(output[11], kMarker);
    // Samples 8 and 12 are the left channel of frames 4 and 6. A filter would smear the marker
    // into them.
    QCOMPARE(output[8], short(0));
    QCOMPARE(output[12], short(0));
    QCOMPARE(markerDelay(index), 0);
}

void tst_AudioKernel::delaySettlesBackAfterDisturbance_data()
{
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<bool>("skipBlock");
    QTest::newRow("a burst of 20 duplicated datagrams") << 20 << false;
    QTest::newRow("a burst of 60 duplicated datagrams") << 60 << false;
    QTest::newRow("a block whose session stage was skipped") << 0 << true;
}

// Whatever piles up in front of the mix is given back: within a second of blocks the delay is
// the one block it was before, the surplus counted as dropped, with no underrun on the way.
void tst_AudioKernel::delaySettlesBackAfterDisturbance()
{
    QFETCH(int, duplicates);
    QFETCH(bool, skipBlock);
    Participant *peer = m_session->addPeer(false);
    const int index = m_session->peerCount() - 1;
    m_kernel->peers = {peer};
    m_kernel->active = true;

    Block output;
    // Brings the stream to a steady state, so that the delay measured next is the reference for
    // the one at the end.
    for (int i = 0; i < 20; ++i)
        peerBlock(index, &output);
    QCOMPARE(markerDelay(index), 0);

    const Block silence(128, 0);
    // Sent with no block in between, so the next block finds all of them together with its own
    // datagram.
    for (int i = 0; i < duplicates; ++i)
        QCOMPARE(m_session->sendAudio(index, silence.data(), 256), 256);
    if (skipBlock) {
        // The inner scope ends the hold before the next peerBlock. The datagram sent during it
        // stays in the socket, as the stage that would read it is skipped.
        LockHolder holder;
        peerBlock(index, &output);
        QCOMPARE(m_kernel->skippedSessionBlocks(), 1);
    }
    peerBlock(index, &output);
    const int piled = peer->audioInboundBuffer()->getReadAvail() / 256;
    // The block takes in everything that waited and plays one block, so the surplus is what
    // remains: 21 arrived and 1 played leaves 20. After the skipped stage 2 arrived, leaving 1.
    QCOMPARE(piled, skipBlock ? 1 : duplicates);

    // A second of blocks at 48000 Hz.
    for (int i = 0; i < 375 - 20; ++i)
        peerBlock(index, &output);
    QCOMPARE(peer->audioInboundBuffer()->getReadAvail(), 0);
    QCOMPARE(markerDelay(index), 0);
    // What was dropped equals what had piled up, 20 * 128 = 2560 frames for the first row. More
    // would mean that sound was lost beyond the surplus.
    QCOMPARE(peer->inboundPlayout().droppedFrames(), qint64(piled) * 128);
    QCOMPARE(peer->inboundPlayout().underruns(), qint64(0));
    // The converter's output side held nothing over either.
    QCOMPARE(m_kernel->converter()->outputRing()->getReadAvail(), 0);
}

// A session block with two peers, recording on and meters fed, allocates and frees nothing.
void tst_AudioKernel::sessionBlockAllocatesNothing()
{
    // A probe that counts nothing would let the test pass for the wrong reason, so it is tried out
    // first.
    QVERIFY(AllocationProbe::works());
    RecordingManager recorder;
    // Set before recording starts, in the same order as for the kernel: rate first, then use.
    recorder.setSampleRate(48000);
    m_kernel->setRecordingManager(&recorder);
    recorder.setRecording(true);
    Participant *mono = m_session->addPeer(false);
    Participant *stereo = m_session->addPeer(true);
    // The two peers were added one after the other, so they hold the last two indices, mono first.
    const int first = m_session->peerCount() - 2;
    m_kernel->peers = {mono, stereo};
    m_kernel->active = true;
    VolumeMeterItem selfMeter, monoMeter, stereoMeter;
    m_self->setVolumeMeter(&selfMeter);
    m_self->setMonitor(true);
    mono->setVolumeMeter(&monoMeter);
    stereo->setVolumeMeter(&stereoMeter);

    const Block monoBlock = constantInput(128, 1, 3000, 0);
    const Block stereoBlock = constantInput(128, 2, 3000, -3000);
    Block output(256, 0);
    long allocations = 0;
    // The count starts with the very first block, so buffers have to be ready before streaming()
    // is called, not grown on first use.
    for (int i = 0; i < 400; ++i) {
        m_session->sendAudio(first, monoBlock.data(), 256);
        m_session->sendAudio(first + 1, stereoBlock.data(), 512);
        if (i % 50 == 0) // a burst now and then, so the rings give up their surplus too
            m_session->sendAudio(first, monoBlock.data(), 256);
        // Built outside the probe's scope, since the vector itself allocates.
        Block input = constantInput(128, 2, 1000, -1000);
        {
            // Lives for the one call, which keeps the allocations of the test's own sending and
            // draining out of the sum.
            AllocationProbe::Scope audio;
            m_kernel->streaming(output.data(), input.data(), 128, 2);
        }
        allocations += AllocationProbe::count();
        AllocationProbe::reset();
        // Empties what the kernel sent, so that the peers' sockets do not fill up over 400 blocks.
        m_session->drainAudio(first);
        m_session->drainAudio(first + 1);
        if (i % 20 == 0)
            recorder.reserveStorage();
    }
    QCOMPARE(allocations, 0L);
    // These checks show that the block had real work to do. Zero allocations would mean little if
    // nothing had been received, metered or dropped; the dropped frames come from the eight
    // bursts.
    QVERIFY(mono->audioBytesReceived() > 0 && stereo->audioBytesReceived() > 0);
    QVERIFY(monoMeter.leftLevel() > 0.0f && stereoMeter.leftLevel() > 0.0f);
    QVERIFY(mono->inboundPlayout().droppedFrames() > 0);

    // Stopped before the files are removed, and the kernel lets go of the recorder before it is
    // destroyed as a local; the meters are taken back for the same reason.
    recorder.setRecording(false);
    QFile::remove(recorder.lastSoloFile());
    QFile::remove(recorder.lastSessionFile());
    m_kernel->setRecordingManager(nullptr);
    m_self->setVolumeMeter(nullptr);
    mono->setVolumeMeter(nullptr);
    stereo->setVolumeMeter(nullptr);
}

// Supplies main() and the application object whose events the waiting macros process. The moc
// output is included after it because the test class is declared in this source and not in a
// header.
QTEST_MAIN(tst_AudioKernel)
#include "tst_audiokernel.moc"
