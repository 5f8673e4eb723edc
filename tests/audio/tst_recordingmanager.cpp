#include "FileManager.h"
#include "RecordingManager.h"
#include "RingBuffer.h"
#include "SignalAnalyserItem.h"
#include "SessionManager.h"
#include "WavTrack.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <sndfile.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AllocationProbe.h"

namespace {
constexpr int kRate = 48000;

// Deterministic, distinct test signals for the two tracks.
short soloSample(qint64 index)
{
    return static_cast<short>((index * 7919 + 13) % 65536 - 32768);
}
short sessionSample(qint64 index)
{
    return static_cast<short>((index * 104729 + 5) % 65536 - 32768);
}

QString recordingsFolder()
{
    return QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation).value(0) + QLatin1Char('/')
        + QCoreApplication::organizationName() + QStringLiteral("/Recordings");
}

// Feeds blocks of the two test signals, continuing the signals from one call to the next.
class Feeder
{
public:
    explicit Feeder(RecordingManager &recorder, int blockFrames = 128)
        : m_recorder(recorder)
        , m_solo(size_t(blockFrames) * 2)
        , m_session(size_t(blockFrames) * 2)
        , m_blockFrames(blockFrames)
    {
    }

    void block(int frames)
    {
        for (int i = 0; i < frames * 2; ++i) {
            m_solo[size_t(i)] = soloSample(m_next + i);
            m_session[size_t(i)] = sessionSample(m_next + i);
        }
        m_next += frames * 2;
        m_recorder.recordBlock(m_solo.data(), m_session.data(), unsigned(frames));
    }

    void frames(qint64 total)
    {
        while (total > 0) {
            const int n = int(std::min<qint64>(total, m_blockFrames));
            block(n);
            total -= n;
        }
    }

    qint64 samplesFed() const { return m_next; }

private:
    RecordingManager &m_recorder;
    std::vector<short> m_solo;
    std::vector<short> m_session;
    int m_blockFrames;
    qint64 m_next = 0;
};

void verifyTake(const RecordingManager &recorder, qint64 expectedFrames)
{
    const WavTrack solo = WavTrack::read(recorder.lastSoloFile());
    const WavTrack session = WavTrack::read(recorder.lastSessionFile());
    QCOMPARE(solo.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    QCOMPARE(session.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    QCOMPARE(solo.channels, 2);
    QCOMPARE(session.channels, 2);
    QCOMPARE(solo.rate, kRate);
    QCOMPARE(session.rate, kRate);
    QCOMPARE(qint64(solo.samples.size()) / 2, expectedFrames);
    QCOMPARE(session.samples.size(), solo.samples.size());
    for (size_t i = 0; i < solo.samples.size(); ++i) {
        if (solo.samples[i] != soloSample(qint64(i)) || session.samples[i] != sessionSample(qint64(i)))
            QFAIL(qPrintable(QStringLiteral("sample %1 differs from what was fed").arg(i)));
    }
}
}

class TestRecordingManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_recordingmanager"));
    }

    void cleanup()
    {
        QDir(recordingsFolder()).removeRecursively();
    }

    void fileManagerPath()
    {
        const QString expected = recordingsFolder();
        QDir(expected).removeRecursively();
        QCOMPARE(FileManager::path(QStringLiteral("Recordings")), expected);
        QVERIFY(QFileInfo(expected).isDir());
        // A name cannot climb out of the application's folder.
        QVERIFY(!FileManager::path(QStringLiteral("../x")).contains(QStringLiteral("/../")));
    }

    void elapsedFormat_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00 : 00 : 00";
        QTest::newRow("65 s") << qint64(65) << "00 : 01 : 05";
        QTest::newRow("hours") << qint64(3 * 3600 + 25 * 60 + 7) << "03 : 25 : 07";
        QTest::newRow("wraps after a day") << qint64(24 * 3600 + 5) << "00 : 00 : 05";
    }
    void elapsedFormat()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(RecordingManager::formatElapsed(seconds), text);
    }

    // Takes of various lengths and block sizes read back exactly as fed, both tracks of equal
    // length, whether they end inside the first chunk, on a chunk boundary or past many chunks.
    void takeRoundTrip_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("blockFrames");
        QTest::newRow("one block") << qint64(128) << 128;
        QTest::newRow("under one chunk") << qint64(2900) << 128;
        QTest::newRow("just over one chunk") << qint64(3100) << 128;
        QTest::newRow("odd blocks") << qint64(48000) << 441;
        QTest::newRow("several storage chunks") << qint64(5 * kRate + 17) << 256;
    }
    void takeRoundTrip()
    {
        QFETCH(qint64, frames);
        QFETCH(int, blockFrames);

        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        QSignalSpy recordingChanged(&recorder, &RecordingManager::recordingChanged);
        recorder.setRecording(true);
        QVERIFY(recorder.recording());
        Feeder feeder(recorder, blockFrames);
        feeder.frames(frames);
        // The peak follows the chunks moved into the take; a take shorter than a chunk has none.
        QCOMPARE(recorder.peak() > 0.9f, frames > 3000);
        recorder.setRecording(false);
        QCOMPARE(recordingChanged.count(), 2);
        QVERIFY(!recorder.recording());
        QCOMPARE(recorder.peak(), 0.0f);
        QCOMPARE(recorder.elapsed(), QStringLiteral("00 : 00 : 00"));

        const QRegularExpression stem(QStringLiteral("^\\d\\d-\\d\\d-\\d{4} at \\d\\d-\\d\\d-\\d\\d$"));
        const QFileInfo solo(recorder.lastSoloFile());
        const QFileInfo session(recorder.lastSessionFile());
        QCOMPARE(solo.absolutePath(), recordingsFolder());
        QVERIFY2(solo.fileName().endsWith(QLatin1String(" - Solo.wav")), qPrintable(solo.fileName()));
        QVERIFY2(session.fileName().endsWith(QLatin1String(" - Session.wav")), qPrintable(session.fileName()));
        QVERIFY(stem.match(solo.fileName().chopped(11)).hasMatch());
        QCOMPARE(session.fileName().chopped(14), solo.fileName().chopped(11));
        verifyTake(recorder, frames);

        // A second stop does nothing; blocks after the stop are not recorded.
        feeder.frames(1000);
        recorder.stop();
        QCOMPARE(recordingChanged.count(), 2);
    }

    void nextTakeStartsEmpty()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        recorder.setRecording(true);
        Feeder(recorder).frames(10000);
        recorder.setRecording(false);
        QVERIFY(QFile::remove(recorder.lastSoloFile()));
        QVERIFY(QFile::remove(recorder.lastSessionFile()));

        recorder.setRecording(true);
        Feeder feeder(recorder);
        feeder.frames(7000);
        recorder.setRecording(false);
        verifyTake(recorder, 7000);
    }

    void folderDeletedDuringTake()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        recorder.setRecording(true);
        Feeder(recorder).frames(4000);
        QDir(FileManager::path(QStringLiteral("Recordings"))).removeRecursively();
        QDir(recordingsFolder() + QStringLiteral("/..")).removeRecursively();
        recorder.setRecording(false);
        verifyTake(recorder, 4000);
    }

    void autoStart()
    {
        QSettings().remove(QStringLiteral("recordingManager/auto_start"));
        RecordingManager recorder;
        QVERIFY(!recorder.autoStart());
        recorder.sessionStarted();
        QVERIFY(!recorder.recording());

        QSignalSpy changed(&recorder, &RecordingManager::autoStartChanged);
        recorder.setAutoStart(true);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(QSettings().value(QStringLiteral("recordingManager/auto_start")).toBool(), true);
        RecordingManager second;
        QVERIFY(second.autoStart());
        second.sessionStarted();
        QVERIFY(second.recording());
        second.sessionEnded();
        QVERIFY(!second.recording());
        recorder.setAutoStart(false);
    }

    // Reaching the bound ends the take through the timer and keeps everything up to the bound.
    void boundEndsTakeCleanly()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        recorder.setTakeLimitFrames(20000);
        QSignalSpy limit(&recorder, &RecordingManager::takeLimitReached);
        recorder.setRecording(true);
        Feeder feeder(recorder);
        feeder.frames(30000);
        QVERIFY(recorder.recording());
        QTRY_VERIFY(!recorder.recording());
        QCOMPARE(limit.count(), 1);
        // Whole blocks only: 156 blocks of 128 frames fit in 20000.
        verifyTake(recorder, 156 * 128);
    }

    void timerAnnouncesElapsed()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        QSignalSpy elapsed(&recorder, &RecordingManager::elapsedChanged);
        QSignalSpy peak(&recorder, &RecordingManager::peakChanged);
        recorder.setRecording(true);
        QTRY_VERIFY(elapsed.count() >= 2);
        QVERIFY(peak.count() >= 2);
        QCOMPARE(recorder.elapsed(), QStringLiteral("00 : 00 : 00"));
        recorder.setRecording(false);
    }

    void analyserFedAndDetached()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        auto *scope = new SignalAnalyserItem;
        QSignalSpy changed(&recorder, &RecordingManager::analyserChanged);
        recorder.setAnalyser(scope);
        QCOMPARE(changed.count(), 1);
        recorder.setRecording(true);
        Feeder feeder(recorder);
        feeder.frames(256);
        QCOMPARE(int(scope->history().size()), 256);
        delete scope;
        QCOMPARE(recorder.analyser(), nullptr);
        feeder.frames(256);
        recorder.setRecording(false);
        verifyTake(recorder, 512);
    }

    // The GUI thread stops while holding the session lock that the rest of the audio block needs:
    // stopping waits only for the recorder's section, so neither side waits for the other.
    void stopUnderSessionLockDoesNotDeadlock()
    {
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        recorder.setRecording(true);

        std::atomic<bool> quit{false};
        std::atomic<long> blocks{0};
        std::thread audio([&] {
            std::vector<short> solo(256, 1000), session(256, -1000);
            while (!quit.load()) {
                recorder.recordBlock(solo.data(), session.data(), 128);
                // The mixing stage of the same block.
                SessionManager::sessionMutex.lock();
                SessionManager::sessionMutex.unlock();
                blocks.fetch_add(1);
                std::this_thread::yield();
            }
        });

        QTRY_VERIFY(blocks.load() > 100);
        SessionManager::sessionMutex.lock();
        recorder.setRecording(false);
        SessionManager::sessionMutex.unlock();
        const long after = blocks.load();
        QTRY_VERIFY(blocks.load() > after + 10);
        quit = true;
        audio.join();

        const WavTrack solo = WavTrack::read(recorder.lastSoloFile());
        const WavTrack session = WavTrack::read(recorder.lastSessionFile());
        QVERIFY(!solo.samples.empty());
        QCOMPARE(session.samples.size(), solo.samples.size());
    }

    // A ten-minute take of 128-frame blocks: the audio side allocates and frees nothing; the GUI
    // side tops up storage at the timer's pace (every 60 ms of audio).
    void noAllocationOnAudioThreadDuringLongTake()
    {
        QVERIFY(AllocationProbe::works());
        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        recorder.setRecording(true);
        auto *scope = new SignalAnalyserItem;
        recorder.setAnalyser(scope);

        const qint64 totalFrames = qint64(10) * 60 * kRate;
        const int blockFrames = 128;
        const qint64 blocksPerTick = (qint64(kRate) * 60 / 1000) / blockFrames;
        std::vector<short> solo(size_t(blockFrames) * 2), session(size_t(blockFrames) * 2);
        qint64 fed = 0;
        long blocks = 0;
        while (fed < totalFrames * 2) {
            for (int i = 0; i < blockFrames * 2; ++i) {
                solo[size_t(i)] = soloSample(fed + i);
                session[size_t(i)] = sessionSample(fed + i);
            }
            {
                AllocationProbe::Scope audio;
                recorder.recordBlock(solo.data(), session.data(), unsigned(blockFrames));
            }
            fed += blockFrames * 2;
            if (++blocks % blocksPerTick == 0)
                recorder.reserveStorage();
        }
        QCOMPARE(AllocationProbe::count(), 0L);
        QVERIFY(recorder.recording());

        recorder.setAnalyser(nullptr);
        delete scope;
        recorder.setRecording(false);
        verifyTake(recorder, totalFrames);
        QFile::remove(recorder.lastSoloFile());
        QFile::remove(recorder.lastSessionFile());
    }
};

QTEST_MAIN(TestRecordingManager)
#include "tst_recordingmanager.moc"
