// A take recorded by the audio engine and kernel from a live stream on a private JACK server
// (dummy driver, 48000 Hz, 128-frame periods) and stopped from the GUI thread while the stream
// runs. A JACK client of the test plays a counting pattern into the stream's stereo input; every
// frame of the solo file must be the pattern frame that was fed.

#include "AudioEngine.h"
#include "AudioKernel.h"
#include "JackServer.h"
#include "Logger.h"
#include "RecordingManager.h"
#include "WavTrack.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <jack/jack.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace {
constexpr int kRate = 48000;

// Frame c of the pattern: the left sample is the counter's low 16 bits, so every sample value
// occurs; the right sample is its next 16 bits scrambled, so each frame names its own position.
short patternLeft(quint32 c)
{
    return static_cast<short>(c & 0xffffu);
}
short patternRight(quint32 c)
{
    return static_cast<short>(((c >> 16) ^ 0x5a5au) & 0xffffu);
}
quint32 patternIndex(short left, short right)
{
    return quint32(quint16(left)) | (quint32(quint16(right) ^ 0x5a5au) << 16);
}

// s / 32768 is exact in single precision, and the stream's float-to-16-bit conversion (scaled by
// 32768, rounded, held to the 16-bit range) brings it back unchanged.
float toJack(short s)
{
    return static_cast<float>(s) / 32768.0f;
}

// A JACK client that plays the pattern on two output ports.
class PatternSource
{
public:
    ~PatternSource()
    {
        if (m_client)
            jack_client_close(m_client);
    }

    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open("pattern", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_left = jack_port_register(m_client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_right = jack_port_register(m_client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!m_left || !m_right)
            return false;
        jack_set_process_callback(m_client, &PatternSource::process, this);
        jack_set_xrun_callback(m_client, &PatternSource::xrun, this);
        return jack_activate(m_client) == 0;
    }

    // Plays the pattern into two input ports.
    bool connect(const QString &left, const QString &right)
    {
        return jack_connect(m_client, jack_port_name(m_left), left.toLocal8Bit().constData()) == 0
            && jack_connect(m_client, jack_port_name(m_right), right.toLocal8Bit().constData()) == 0;
    }
    int cycles() const { return m_cycles.load(); }
    // Cycles the server reported late: on a loaded machine a client may miss one, and with it a
    // block of the pattern.
    int xruns() const { return m_xruns.load(); }

private:
    static int xrun(void *arg)
    {
        static_cast<PatternSource *>(arg)->m_xruns.fetch_add(1);
        return 0;
    }

    static int process(jack_nframes_t frames, void *arg)
    {
        auto *self = static_cast<PatternSource *>(arg);
        self->m_cycles.fetch_add(1);
        auto *left = static_cast<float *>(jack_port_get_buffer(self->m_left, frames));
        auto *right = static_cast<float *>(jack_port_get_buffer(self->m_right, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const quint32 c = self->m_next++;
            left[i] = toJack(patternLeft(c));
            right[i] = toJack(patternRight(c));
        }
        return 0;
    }

    jack_client_t *m_client = nullptr;
    jack_port_t *m_left = nullptr;
    jack_port_t *m_right = nullptr;
    quint32 m_next = 1;
    std::atomic<int> m_xruns{0};
    std::atomic<int> m_cycles{0};
};

// Every frame continues the pattern from the one before, except where a late cycle on the server
// made the stream miss a block of the source or hear one of its blocks twice: such a break falls
// on a block boundary and continues with frames of the pattern. Returns the
// number of breaks (-1 after a failure).
int verifyPattern(const WavTrack &track, const char *what, int blockFrames)
{
    if (track.samples.size() < 4) {
        QTest::qFail(what, __FILE__, __LINE__);
        return -1;
    }
    int breaks = 0;
    quint32 expected = patternIndex(track.samples[0], track.samples[1]);
    for (size_t f = 0; f < track.samples.size() / 2; ++f, ++expected) {
        const short left = track.samples[2 * f];
        const short right = track.samples[2 * f + 1];
        if (left == patternLeft(expected) && right == patternRight(expected))
            continue;
        const quint32 actual = patternIndex(left, right);
        const bool whole = (qint64(actual) - qint64(expected)) % blockFrames == 0;
        if (!whole || f % size_t(blockFrames) != 0) {
            QTest::qFail(qPrintable(QStringLiteral("%1: frame %2 is (%3, %4), the pattern has (%5, %6)")
                                        .arg(QLatin1String(what)).arg(f).arg(left).arg(right)
                                        .arg(patternLeft(expected)).arg(patternRight(expected))),
                         __FILE__, __LINE__);
            return -1;
        }
        ++breaks;
        expected = actual;
    }
    return breaks;
}
}

class TestRecordingJack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_recordingjack"));
    }

    void takeFromLiveStreamStoppedFromGuiThread()
    {
        Logger logger;
        JackServer server;
        QVERIFY2(server.start(2, 2), server.output().constData());
        server.makeDefault();

        PatternSource source;
        QVERIFY(source.open());

        RecordingManager recorder;
        AudioKernel kernel;
        kernel.setRecordingManager(&recorder);
        kernel.setSampleRate(kRate);
        QCOMPARE(recorder.sampleRate(), kRate);
        AudioEngine engine(nullptr, kRate, 128);
        engine.setAudioKernel(&kernel);
        engine.start();
        engine.setMode(AudioEngine::Streaming);
        engine.startStream(QStringLiteral("system"), 0, 2, QStringLiteral("system"), 0, 2);
        QVERIFY2(engine.isStreamOpen(), qPrintable(logger.console()));

        // The stream's input also hears the dummy capture ports, which are silent.
        QVERIFY(source.connect(QStringLiteral("Tallowmere:inport 0"), QStringLiteral("Tallowmere:inport 1")));
        QTest::qWait(300);

        recorder.setRecording(true);
        QTest::qWait(1500);
        const int cyclesBefore = source.cycles();
        recorder.setRecording(false);
        // The stream ran on throughout the stop.
        QTRY_VERIFY(source.cycles() > cyclesBefore + 5);
        QVERIFY(engine.isStreamOpen());
        engine.stopStream();

        const WavTrack solo = WavTrack::read(recorder.lastSoloFile());
        const WavTrack session = WavTrack::read(recorder.lastSessionFile());
        for (const WavTrack *track : {&solo, &session}) {
            QCOMPARE(track->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
            QCOMPARE(track->channels, 2);
            QCOMPARE(track->rate, kRate);
        }
        QCOMPARE(solo.samples.size(), session.samples.size());
        // About 1.5 s, in whole blocks.
        const qint64 recorded = qint64(solo.samples.size()) / 2;
        QVERIFY2(recorded > kRate && recorded < 3 * kRate, qPrintable(QString::number(recorded)));
        QCOMPARE(recorded % 128, qint64(0));
        const int breaks = verifyPattern(solo, "solo", 128);
        QVERIFY(breaks >= 0);
        qInfo("%lld frames recorded; %d late cycles on the server, %d block breaks in the solo track",
              recorded, source.xruns(), breaks);
        // The solo track leaves the pattern only where the server reported a late cycle. One late
        // cycle can show twice, as a block our client missed and a stale one it read after.
        QVERIFY2(breaks <= 2 * source.xruns(), qPrintable(QStringLiteral("%1 breaks, %2 late cycles").arg(breaks).arg(source.xruns())));
        // Without a session nothing is heard: the session track is silent.
        QVERIFY(std::all_of(session.samples.begin(), session.samples.end(), [](short v) { return v == 0; }));

        QFile::remove(recorder.lastSoloFile());
        QFile::remove(recorder.lastSessionFile());
    }
};

QTEST_GUILESS_MAIN(TestRecordingJack)
#include "tst_recordingjack.moc"
