// Whole clients see each other, two and then three in a session (tests/common/VideoSessionRig:
// client processes with the test camera, on one JACK server, in a network namespace of the
// test's own). Each side reads the frame stamps of the pictures it shows, which
// gives the rate and the capture-to-display delay.
//
// For part of the run a user-space relay stands between the first client's video and the
// second's: the kernel's stateless rewrite (nftables, no connection tracking) sends the first
// client's video datagrams to the relay, and the relay's own datagrams onward as if they came
// from the first client, so the receiver attributes them to it. The relay drops and reorders,
// then passes cleanly (video recovers at the next key frame), then adds forged datagrams.

#include "NetworkNamespace.h"
#include "VideoSessionRig.h"

#include <QFile>
#include <QtEndian>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The relay between the first client's video socket and the second's (see the top).
class VideoRelay
{
public:
    enum Mode { Pass, Lossy, Hostile };

    ~VideoRelay() { stop(); }

    bool start(NetworkNamespace &ns, int fromPort, int toPort)
    {
        m_in = bound(&m_inPort);
        m_out = bound(&m_outPort);
        m_toPort = toPort;
        if (m_in < 0 || m_out < 0)
            return false;
        const QString rules = QStringLiteral(
            "table ip tallowmere_relay {\n"
            " chain out {\n"
            "  type filter hook output priority raw; policy accept;\n"
            "  udp sport %1 udp dport %2 notrack udp dport set %3\n"
            "  udp sport %4 udp dport %2 notrack udp sport set %1\n"
            " }\n"
            "}\n").arg(fromPort).arg(toPort).arg(m_inPort).arg(m_outPort);
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/relay.nft");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(rules.toUtf8()) < 0)
            return false;
        out.close();
        QString said;
        if (!ns.run({QStringLiteral("nft"), QStringLiteral("-f"), file}, &said)) {
            qWarning("nft: %s", qPrintable(said));
            return false;
        }
        m_ns = &ns;
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        if (m_ns) {
            m_ns->run({QStringLiteral("nft"), QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("ip"),
                       QStringLiteral("tallowmere_relay")});
            m_ns = nullptr;
        }
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        for (int *fd : {&m_in, &m_out}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    void setMode(Mode mode) { m_mode = mode; }
    int passed() const { return m_passed; }
    int dropped() const { return m_dropped; }
    int forged() const { return m_forged; }

private:
    static int bound(int *port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return -1;
        *port = ntohs(address.sin_port);
        return fd;
    }

    void send(const char *data, int length)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(m_toPort));
        ::sendto(m_out, data, size_t(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    static QByteArray header(qint32 index, qint32 type, qint32 count, qint32 length, int size = 1500)
    {
        QByteArray d(size, '\0');
        if (size >= 16) {
            qToLittleEndian(index, d.data());
            qToLittleEndian(type, d.data() + 4);
            qToLittleEndian(count, d.data() + 8);
            qToLittleEndian(length, d.data() + 12);
        }
        for (int i = 16; i < size; ++i)
            d[i] = char(QRandomGenerator::global()->generate());
        return d;
    }

    void forge()
    {
        QRandomGenerator *random = QRandomGenerator::global();
        QByteArray d;
        switch (random->bounded(9)) {
        case 0: d = header(5, 2, 3, 100); break;                      // index past count
        case 1: d = header(0, 2, 0, 100); break;                      // no fragments
        case 2: d = header(0, 1, 1, 2000); break;                     // payload longer than a datagram
        case 3: d = header(0, 2, 0x7fffffff, 1484); break;            // a frame of 3 TB
        case 4: d = header(0, 2, 1024, 1484); break;                  // a big frame that never ends
        case 5: d = header(0, 2, 1, 1484); break;                     // one "complete" frame of noise
        case 6: d = header(0, 1, 1, 1484); break;                     // a JPEG of noise
        case 7: d = header(0, 0, 0, 0, int(random->bounded(20))); break; // short
        default: d = header(random->bounded(4), random->generate() % 4, random->bounded(5), random->bounded(1600)); break;
        }
        send(d.constData(), d.size());
        ++m_forged;
    }

    void run()
    {
        char buffer[2048];
        QByteArray held;
        int count = 0;
        while (m_running) {
            pollfd fd{m_in, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(m_in, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            ++count;
            switch (m_mode.load()) {
            case Lossy:
                if (count % 9 == 0) { // lost
                    ++m_dropped;
                    break;
                }
                if (count % 5 == 0 && held.isEmpty()) { // overtaken by the next one
                    held = QByteArray(buffer, int(n));
                    break;
                }
                send(buffer, int(n));
                ++m_passed;
                if (!held.isEmpty()) {
                    send(held.constData(), held.size());
                    held.clear();
                    ++m_passed;
                }
                break;
            case Hostile:
                forge();
                send(buffer, int(n));
                ++m_passed;
                forge();
                break;
            case Pass:
                if (!held.isEmpty()) {
                    send(held.constData(), held.size());
                    held.clear();
                }
                send(buffer, int(n));
                ++m_passed;
                break;
            }
        }
    }

    NetworkNamespace *m_ns = nullptr;
    int m_in = -1;
    int m_out = -1;
    int m_inPort = 0;
    int m_outPort = 0;
    int m_toPort = 0;
    std::atomic<bool> m_running{false};
    std::atomic<Mode> m_mode{Pass};
    std::atomic<int> m_passed{0};
    std::atomic<int> m_dropped{0};
    std::atomic<int> m_forged{0};
    std::thread m_thread;
};

} // namespace

class TestVideoEndToEnd : public QObject
{
    Q_OBJECT

private:
    using Watched = VideoSessionRig::Watched;
    enum { Anna, Ben, Carla };
    std::unique_ptr<VideoSessionRig> m_rig;

    void leave()
    {
        QVERIFY2(m_rig->leave(), qPrintable(m_rig->why()));
    }

    // Whether pictures kept coming, soon after capture, over a stretch watched: empty if so, what
    // failed if not. How many come depends on the build and the machine: 30 a second at the
    // camera, 5 to 13 on two cores under the sanitizers with three people (each client codes
    // one picture and decodes two for every one shown). What a fault looks like does not: a
    // stall leaves a gap longer than the receiver's longest wait, for the next key frame after a
    // lost picture (every 12th, at the rate they come: 0.4 s at 30 a second, 2.4 s at 5), and a
    // queue that grows shows as delay.
    static QString flowing(const Watched &w)
    {
        const int seconds = qMax(1, w.milliseconds / 1000);
        if (w.distinctFrames() < 2 * seconds)
            return QStringLiteral("%1 pictures in %2 ms").arg(w.distinctFrames()).arg(w.milliseconds);
        const int keyFrameWait = int(13 * 1000 / w.framesPerSecond());
        if (w.longestGap() > 1000 + keyFrameWait)
            return QStringLiteral("no new picture for %1 ms, %2 in %3 ms").arg(w.longestGap()).arg(w.distinctFrames()).arg(w.milliseconds);
        if (w.percentile(0.5) < 0 || w.percentile(0.5) >= 2000)
            return QStringLiteral("delay median %1 ms").arg(w.percentile(0.5));
        return QString();
    }

    static void report(const char *what, const Watched &w)
    {
        qInfo("%s: %.1f pictures a second (%d), longest gap %d ms, delay median %d ms, 95th %d ms, %d unreadable", what,
              w.framesPerSecond(), w.distinctFrames(), w.longestGap(), w.percentile(0.5), w.percentile(0.95), w.unreadable);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_videoe2e"));
        // Each camera serves 640x480 at 30 frames a second, unless the run asks for other caps
        // (to look at another size).
        const QString caps = qEnvironmentVariableIsSet("TALLOWMERE_VIDEO_E2E_CAPS")
            ? qEnvironmentVariable("TALLOWMERE_VIDEO_E2E_CAPS")
            : QStringLiteral("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
        m_rig = std::make_unique<VideoSessionRig>(3, caps);
        const bool started = m_rig->start();
        if (!started && !m_rig->hasNamespace())
            QSKIP(qPrintable(QStringLiteral("the end-to-end video test needs a network namespace of its own: ") + m_rig->why()));
        QVERIFY2(started, qPrintable(m_rig->why()));
    }

    void cleanupTestCase()
    {
        if (!m_rig)
            return;
        m_rig->stop();
        for (int i = 0; i < m_rig->clients(); ++i) {
            const QString fault = m_rig->process(i).fault();
            QVERIFY2(fault.isEmpty(), qPrintable(m_rig->id(i) + QStringLiteral(": ") + fault));
        }
        m_rig.reset();
    }

    void twoClientsSeeEachOther()
    {
        // Without video first: what the audio side loses on this machine anyway.
        QVERIFY2(m_rig->join(false, 1), qPrintable(m_rig->why()));
        QTest::qWait(1000);
        const Watched quiet = m_rig->watch(Ben, Anna, 4000);
        QCOMPARE(quiet.frames.size(), 0);
        leave();

        QVERIFY2(m_rig->join(true, 1), qPrintable(m_rig->why()));
        // The camera starts a second after the session does.
        QVERIFY2(m_rig->waitForPictures(Ben, Anna, 20000), qPrintable(m_rig->why()));
        QVERIFY2(m_rig->waitForPictures(Anna, Ben, 20000), qPrintable(m_rig->why()));

        const Watched atB = m_rig->watch(Ben, Anna, 4000);
        const Watched atA = m_rig->watch(Anna, Ben, 100);
        QCOMPARE(atB.selfFormat, QStringLiteral("YUYV"));
        if (!qEnvironmentVariableIsSet("TALLOWMERE_VIDEO_E2E_CAPS"))
            QCOMPARE(atB.selfResolution, QStringLiteral("640x480"));
        report("B shows A", atB);
        QVERIFY2(flowing(atB).isEmpty(), qPrintable(flowing(atB)));
        QCOMPARE(atB.unreadable, 0);
        QVERIFY(!atA.frames.isEmpty() || !m_rig->watch(Anna, Ben, 1000).frames.isEmpty());
        // Audio does not suffer from video: no more session blocks skipped than without it.
        QVERIFY2(atB.skippedBlocks <= quiet.skippedBlocks + 20,
                 qPrintable(QStringLiteral("%1 with video, %2 without").arg(atB.skippedBlocks).arg(quiet.skippedBlocks)));
        // Nor are the clients late for more of their JACK server's cycles: an audio callback that
        // waited for video work would be late hundreds of times in these 4 s; a loaded machine
        // makes it late now and then.
        // The machine's own noise comes in bursts (a quiet eight-core machine once gave 61 in one
        // stretch): a stretch over the bound is followed by another, and only both over it fail.
        qInfo("JACK server in 4 s: %d late cycles and %d late clients with video, %d and %d without", atB.xruns,
              atB.lateClients, quiet.xruns, quiet.lateClients);
        const int lateQuiet = quiet.xruns + quiet.lateClients;
        if (atB.xruns + atB.lateClients > lateQuiet + 40) {
            const Watched again = m_rig->watch(Ben, Anna, 4000);
            qInfo("over the bound; 4 s more: %d late cycles and %d late clients", again.xruns, again.lateClients);
            QVERIFY2(again.xruns + again.lateClients <= lateQuiet + 40,
                     qPrintable(QStringLiteral("%1 and then %2 with video, %3 without")
                                    .arg(atB.xruns + atB.lateClients).arg(again.xruns + again.lateClients).arg(lateQuiet)));
        }

        // The relay between A's video and B.
        int audioPort = 0, bVideo = 0, aVideo = 0;
        QVERIFY(m_rig->peerPorts(Anna, &audioPort, &bVideo));
        QVERIFY(m_rig->peerPorts(Ben, &audioPort, &aVideo));
        VideoRelay relay;
        QVERIFY(relay.start(m_rig->networkNamespace(), aVideo, bVideo));
        const Watched relayed = m_rig->watch(Ben, Anna, 2000);
        QVERIFY2(relay.passed() > 0, "the relay sees nothing");
        report("Through the relay", relayed);
        QVERIFY2(flowing(relayed).isEmpty(), qPrintable(flowing(relayed)));

        // Loss and reordering. The receiver skips to the next key frame after a frame that did
        // not arrive whole, did not decode cleanly (a late fragment of another frame completed it)
        // or is missing from the stream's frame numbers (all its datagrams lost). Without a frame
        // number on the wire, a frame completed from another's fragment that still decodes cleanly
        // cannot be told: the damaged pictures are counted, not ruled out.
        relay.setMode(VideoRelay::Lossy);
        const Watched lossy = m_rig->watch(Ben, Anna, 4000);
        QVERIFY(relay.dropped() > 0);
        qInfo("Through loss: %d pictures, %d damaged", int(lossy.frames.size()), lossy.unreadable);

        // Clean again: video is back within a key frame's interval.
        relay.setMode(VideoRelay::Pass);
        QTest::qWait(1000);
        const Watched recovered = m_rig->watch(Ben, Anna, 3000);
        report("After the loss", recovered);
        QVERIFY2(flowing(recovered).isEmpty(), qPrintable(flowing(recovered)));
        QCOMPARE(recovered.unreadable, 0);

        // Forged datagrams that seem to come from A: nothing breaks, video goes on.
        relay.setMode(VideoRelay::Hostile);
        m_rig->watch(Ben, Anna, 3000);
        QVERIFY(relay.forged() > 100);
        relay.setMode(VideoRelay::Pass);
        QTest::qWait(1000);
        const Watched afterwards = m_rig->watch(Ben, Anna, 3000);
        report("After the forgeries", afterwards);
        QVERIFY2(flowing(afterwards).isEmpty(), qPrintable(flowing(afterwards)));
        QCOMPARE(afterwards.unreadable, 0);
        relay.stop();
        // Fragments still on their way through the relay can arrive after the direct ones: the
        // next key frame ends what they damage.
        QTest::qWait(1000);

        // Noise from a stranger at B's video port is not even attributed.
        const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(bVideo));
        const QByteArray noise(1500, '\x01');
        for (int i = 0; i < 2000; ++i)
            ::sendto(stranger, noise.constData(), size_t(noise.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ::close(stranger);
        // A burst that fills B's socket buffer loses some of A's datagrams too: the next key
        // frame ends what that loss damages.
        QTest::qWait(1000);
        const Watched last = m_rig->watch(Ben, Anna, 2000);
        report("After the stranger's noise", last);
        QVERIFY2(flowing(last).isEmpty(), qPrintable(flowing(last)));
        QCOMPARE(last.unreadable, 0);
        leave();
    }

    void threePeopleSeeEachOther()
    {
        leave(); // whatever a failure before left behind
        QVERIFY2(m_rig->join(true, 2), qPrintable(m_rig->why()));
        for (int viewer : {Anna, Ben, Carla}) {
            for (int peer : {Anna, Ben, Carla}) {
                if (viewer != peer)
                    QVERIFY2(m_rig->waitForPictures(viewer, peer, 20000), qPrintable(m_rig->why()));
            }
        }
        // Three sanitizer-built clients on two cores can starve one client's GUI thread for a
        // moment as the session settles; Qt's viewfinder then fails that camera's pipeline and the
        // camera starts again a few seconds later. Video that flows with a bounded delay in any of
        // three windows of 4 s passes; video that stops or lags for good fails all three. A
        // damaged picture fails in any window.
        QStringList faults;
        QStringList damaged;
        for (int window = 1; window <= 3; ++window) {
            const QList<QList<Watched>> seen = m_rig->watchEveryone(4000);
            faults.clear();
            for (int viewer : {Anna, Ben, Carla}) {
                for (int peer : {Anna, Ben, Carla}) {
                    if (viewer == peer)
                        continue;
                    const Watched &w = seen[viewer][peer];
                    const QString who = QStringLiteral("%1 shows %2").arg(QLatin1Char("ABC"[viewer])).arg(QLatin1Char("ABC"[peer]));
                    report(qPrintable(QStringLiteral("window %1: %2").arg(window).arg(who)), w);
                    if (!flowing(w).isEmpty())
                        faults.append(who + QStringLiteral(": ") + flowing(w));
                    if (w.unreadable != 0)
                        damaged.append(who + QStringLiteral(": %1 unreadable").arg(w.unreadable));
                }
            }
            if (faults.isEmpty())
                break;
            qInfo("window %d: %s", window, qPrintable(faults.join(QStringLiteral("; "))));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        QVERIFY2(damaged.isEmpty(), qPrintable(damaged.join(QStringLiteral("; "))));
        leave();
    }
};

QTEST_GUILESS_MAIN(TestVideoEndToEnd)
#include "tst_videoe2e.moc"
