#include "FileManager.h"
#include "RecordingManager.h"
#include "RingBuffer.h"
#include "SignalAnalyserItem.h"
#include "SessionManager.h"
#include "TinyFileSystem.h"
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

void verifyFiles(const QString &soloFile, const QString &sessionFile, qint64 expectedFrames)
{
    const WavTrack solo = WavTrack::read(soloFile);
    const WavTrack session = WavTrack::read(sessionFile);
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

void verifyTake(const RecordingManager &recorder, qint64 expectedFrames)
{
    verifyFiles(recorder.lastSoloFile(), recorder.lastSessionFile(), expectedFrames);
}

// A track cut short by the disk: a readable 16-bit stereo WAV whose header counts exactly the
// frames the file holds (a canonical 44-byte header, then whole frames), all of them as fed.
// Returns the frame count, or -1 after a failed check.
qint64 verifyPartialSolo(const QString &path, qint64 fedFrames)
{
    const WavTrack track = WavTrack::read(path);
    if (track.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16) || track.channels != 2 || track.rate != kRate) {
        qWarning("%s is no readable 16-bit stereo WAV at %d Hz", qPrintable(path), kRate);
        return -1;
    }
    const qint64 frames = qint64(track.samples.size()) / 2;
    if (frames <= 0 || frames >= fedFrames || QFileInfo(path).size() != 44 + frames * 4) {
        qWarning("%s: %lld frames in a file of %lld bytes, %lld fed", qPrintable(path), frames,
                 QFileInfo(path).size(), fedFrames);
        return -1;
    }
    for (size_t i = 0; i < track.samples.size(); ++i) {
        if (track.samples[i] != soloSample(qint64(i))) {
            qWarning("%s: sample %zu differs from what was fed", qPrintable(path), i);
            return -1;
        }
    }
    return frames;
}

// Feeds a take too long for the storage kept ahead, topping it up as the 60 ms timer would.
void feedLongTake(RecordingManager &recorder, qint64 frames)
{
    Feeder feeder(recorder);
    while (frames > 0) {
        const qint64 n = std::min<qint64>(frames, kRate / 2);
        feeder.frames(n);
        recorder.reserveStorage();
        frames -= n;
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

    // A take into a real file system too small for it (the solo track fills it, the session
    // track finds no room even for its header), or one made read-only before the stop. Nothing is
    // lost: what reached the disk stays a readable WAV, the user is told through the properties
    // the pages show, retrying while the disk is still full changes nothing, and once there is
    // room again the rest is written, by the recorder itself or at the user's retry, so that both
    // files hold the whole take.
    void aFullDiskLosesNothing_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("userRetries");
        QTest::newRow("full, space comes back") << false << false;
        QTest::newRow("full, the user retries") << false << true;
        QTest::newRow("read-only, writable again") << true << false;
    }
    void aFullDiskLosesNothing()
    {
        QFETCH(bool, readOnly);
        QFETCH(bool, userRetries);
        TinyFileSystem disk(recordingsFolder(), 2 * 1024 * 1024);
        if (!disk.available())
            QSKIP(qPrintable(QStringLiteral("needs a tmpfs mounted over the recordings folder (root): ") + disk.error()));

        RecordingManager recorder;
        recorder.setSampleRate(kRate);
        QSignalSpy failed(&recorder, &RecordingManager::saveFailed);
        QSignalSpy state(&recorder, &RecordingManager::saveStateChanged);
        // 12 s: 2.3 MB per track, more than the whole file system.
        const qint64 frames = 12 * kRate + 77;
        recorder.setRecording(true);
        feedLongTake(recorder, frames);
        QVERIFY(recorder.recording());
        if (readOnly)
            QVERIFY2(disk.setReadOnly(true), qPrintable(disk.error()));
        recorder.setRecording(false);
        QVERIFY(!recorder.recording());

        QCOMPARE(failed.count(), 2);
        const QStringList unsaved = recorder.unsavedFiles();
        QCOMPARE(unsaved.size(), 2);
        const QString solo = unsaved.at(0);
        const QString session = unsaved.at(1);
        QVERIFY2(solo.endsWith(QLatin1String(" - Solo.wav")), qPrintable(solo));
        QVERIFY2(session.endsWith(QLatin1String(" - Session.wav")), qPrintable(session));
        QCOMPARE(failed.at(0).at(0).toString(), solo);
        QVERIFY(recorder.savePending());
        QVERIFY(state.count() >= 1);
        const QString reason = readOnly ? QStringLiteral("Read-only file system") : QStringLiteral("No space left on device");
        QVERIFY2(recorder.saveMessage().contains(reason), qPrintable(recorder.saveMessage()));
        QCOMPARE(recorder.unsavedFrames() > frames, true);

        qint64 written = 0;
        if (readOnly) {
            QVERIFY(!QFileInfo::exists(solo));
            QCOMPARE(recorder.unsavedFrames(), 2 * frames);
        } else {
            written = verifyPartialSolo(solo, frames);
            QVERIFY(written > 0);
            QCOMPARE(recorder.lastSoloFile(), solo);
            // Not even a header fitted: no empty, unreadable file is left behind.
            QVERIFY(!QFileInfo::exists(session));
            QCOMPARE(recorder.unsavedFrames(), 2 * frames - written);
        }

        // Still no room: the attempt fails and what is on disk stays as it was.
        QVERIFY(!recorder.retrySave());
        QVERIFY(recorder.savePending());
        if (!readOnly)
            QCOMPARE(verifyPartialSolo(solo, frames), written);

        // Room again.
        if (readOnly)
            QVERIFY2(disk.setReadOnly(false), qPrintable(disk.error()));
        QVERIFY2(disk.resize(8 * 1024 * 1024), qPrintable(disk.error()));
        const int announced = state.count();
        if (userRetries)
            QVERIFY(recorder.retrySave());
        else
            QTRY_VERIFY_WITH_TIMEOUT(!recorder.savePending(), 5 * RecordingManager::kRetryMs);
        QVERIFY(!recorder.savePending());
        QVERIFY(recorder.saveMessage().isEmpty());
        QVERIFY(state.count() > announced);
        QCOMPARE(recorder.unsavedFrames(), qint64(0));
        QCOMPARE(failed.count(), 2);
        verifyFiles(solo, session, frames);
    }

    // A recorder that goes while a take runs (the end of the program) stops and saves it: on a
    // full disk it still leaves a readable file of what fitted, and says what it could not write.
    void quitDuringTakeOnAFullDiskLeavesAReadableFile()
    {
        TinyFileSystem disk(recordingsFolder(), 2 * 1024 * 1024);
        if (!disk.available())
            QSKIP(qPrintable(QStringLiteral("needs a tmpfs mounted over the recordings folder (root): ") + disk.error()));
        const qint64 frames = 12 * kRate;
        {
            RecordingManager recorder;
            recorder.setSampleRate(kRate);
            recorder.setRecording(true);
            feedLongTake(recorder, frames);
            QVERIFY(recorder.recording());
        }
        const QStringList solo = QDir(recordingsFolder()).entryList({QStringLiteral("* - Solo.wav")}, QDir::Files);
        QCOMPARE(solo.size(), 1);
        QVERIFY(verifyPartialSolo(recordingsFolder() + QLatin1Char('/') + solo.at(0), frames) > 0);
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
