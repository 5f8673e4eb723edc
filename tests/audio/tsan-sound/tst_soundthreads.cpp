// The recorder's and the sound player's hand-overs between the GUI thread and a running audio
// thread, built with ThreadSanitizer: any unordered access to a take, a ring or a sound slot is
// reported and fails the run.

#include "AudioPlayer.h"
#include "RecordingManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
std::vector<short> readAll(const QString &path, int *channels)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<short> samples(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    *channels = info.channels;
    return samples;
}

bool writeTone(const QString &path, int frames, float value)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> samples(size_t(frames), value);
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return true;
}
}

class TestSoundThreads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("TallowmereTsan"));
    }

    // Takes started and stopped from the GUI thread while the audio thread keeps feeding blocks:
    // every take's two files have equal lengths and stay aligned frame by frame.
    void recorderStartStopWhileAudioRuns()
    {
        RecordingManager recorder;
        recorder.setSampleRate(48000);
        std::atomic<bool> quit{false};
        std::thread audio([&] {
            std::vector<short> solo(256), session(256);
            short value = 0;
            while (!quit.load()) {
                for (int i = 0; i < 256; ++i) {
                    solo[size_t(i)] = value;
                    session[size_t(i)] = short(~value);
                    ++value;
                }
                recorder.recordBlock(solo.data(), session.data(), 128);
                std::this_thread::yield();
            }
        });

        for (int take = 0; take < 12; ++take) {
            recorder.setRecording(true);
            for (int i = 0; i < 5; ++i) {
                QTest::qWait(10);
                recorder.reserveStorage();
            }
            recorder.setRecording(false);

            int soloChannels = 0, sessionChannels = 0;
            const std::vector<short> solo = readAll(recorder.lastSoloFile(), &soloChannels);
            const std::vector<short> session = readAll(recorder.lastSessionFile(), &sessionChannels);
            QCOMPARE(soloChannels, 2);
            QCOMPARE(session.size(), solo.size());
            for (size_t i = 0; i < solo.size(); ++i) {
                if (session[i] != short(~solo[i]))
                    QFAIL(qPrintable(QStringLiteral("take %1: tracks differ at sample %2").arg(take).arg(i)));
            }
            QFile::remove(recorder.lastSoloFile());
            QFile::remove(recorder.lastSessionFile());
        }
        quit = true;
        audio.join();
    }

    // Starts, stops, restarts and volume changes from the GUI thread while the audio thread writes
    // blocks; once everything is stopped, the slots leave the blocks alone.
    void playerRequestsWhileAudioRuns()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("a.wav"));
        const QString second = dir.filePath(QStringLiteral("b.wav"));
        QVERIFY(writeTone(first, 300, 0.5f));
        QVERIFY(writeTone(second, 1000, -0.5f));

        AudioPlayer player;
        player.setSampleRate(48000);
        std::atomic<bool> quit{false};
        std::atomic<long> blocks{0};
        std::thread audio([&] {
            std::vector<short> block(256);
            while (!quit.load()) {
                player.processInterleaved(block.data(), 128);
                blocks.fetch_add(1);
                std::this_thread::yield();
            }
        });

        for (int i = 0; i < 400; ++i) {
            player.play(first, 0.5f + float(i % 5) / 10.0f, i % 3);
            if (i % 2)
                player.play(second, 1.0f, 1);
            player.stop(first);
            player.play(first, 1.0f, 1);
            if (i % 7 == 0)
                player.stop(second);
            player.isPlaying(first);
            player.playedCount(second);
        }
        player.stop(first);
        player.stop(second);
        const long seen = blocks.load();
        QTRY_VERIFY(blocks.load() > seen + 2);
        quit = true;
        audio.join();

        std::vector<short> block(256, 1234);
        player.processInterleaved(block.data(), 128);
        for (short v : block)
            QCOMPARE(v, short(1234));
        QCOMPARE(player.usedSlots(), 2);
    }
};

QTEST_GUILESS_MAIN(TestSoundThreads)
#include "tst_soundthreads.moc"
