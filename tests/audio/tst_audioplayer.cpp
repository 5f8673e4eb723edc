/*
 * Drives the player through processInterleaved() block by block, as an audio callback would, and
 * compares the 16-bit stereo it writes with values worked out from known WAV files. The sounds are
 * written once to a temporary folder, and one of them is decoded as the reference. Each case then
 * makes its own player, requests sounds by path and mostly runs blocks through render(), whose
 * marker value tells frames the player wrote from frames it left alone. The sample rate has to be
 * set before play(), or no sound is loaded.
 */
#include "AudioFile.h"
#include "AudioPlayer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <limits>
#include <vector>

namespace {
// Neither 300 nor 1000 is a multiple of this, so both test sounds end inside a block.
constexpr int kBlock = 128;

// A stereo float WAV at 48000 Hz whose left channel peaks at exactly 1.0 and right at -1.0, so
// the player's output can be predicted sample by sample.
QString writeSound(const QString &path, int frames, float scale)
{
    std::vector<float> samples;
    for (int i = 0; i < frames; ++i) {
        // Only frame 0 reaches full scale; later left samples climb to at most scale * 49 / 50 and
        // start over. A 32767 at volume 1 therefore proves that playback stands at the first
        // frame.
        samples.push_back(i == 0 ? 1.0f : scale * float(i % 50) / 50.0f);
        // The right channel has the opposite sign and repeats every 30 frames instead of 50, so
        // swapped channels would show.
        samples.push_back(i == 0 ? -1.0f : -scale * float(i % 30) / 30.0f);
    }
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return QString();
    // The count is in frames, not floats: 300 frames take 600 values from the vector.
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
}

// Interleaved output of one render() call: frame j has its left sample at index 2 * j and its
// right one at 2 * j + 1.
struct Rendered
{
    std::vector<short> samples;
    int blocks = 0;
};

// Runs blocks of kBlock frames prefilled with a marker value until frames are produced.
Rendered render(AudioPlayer &player, int frames, short marker = 1234)
{
    Rendered out;
    // The default 1234 cannot be mistaken for the 300-frame sound: its left samples at volume 1
    // are multiples of 327.67 cut to integers (983, then 1310), and its right samples are never
    // above zero.
    out.samples.assign(size_t(frames) * 2, marker);
    for (int done = 0; done < frames; done += kBlock) {
        // The last block may be shorter: 300 frames run as 128, 128 and 44.
        const int n = std::min(kBlock, frames - done);
        player.processInterleaved(out.samples.data() + size_t(done) * 2, unsigned(n));
        ++out.blocks;
    }
    return out;
}
}

class TestAudioPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sound = writeSound(m_dir.filePath("a.wav"), 300, 0.5f);
        m_other = writeSound(m_dir.filePath("b.wav"), 1000, 0.25f);
        QVERIFY(!m_sound.isEmpty() && !m_other.isEmpty());
        // The expected samples come from the same decoder the player's sounds are compared with,
        // at the file's own rate, so index k in these vectors is frame k of the sound.
        AudioFile reference;
        reference.setSampleRate(48000);
        QVERIFY(reference.load(m_sound));
        m_left = reference.left();
        m_right = reference.right();
    }

    void repetitions_data()
    {
        QTest::addColumn<int>("repetitions");
        QTest::addColumn<float>("volume");
        QTest::addColumn<int>("renderFrames");
        QTest::addColumn<int>("soundFrames");
        QTest::addColumn<bool>("playingAfter");
        QTest::addColumn<int>("playedAfter");
        // The 300 frames end 44 frames into the third of four blocks, so both the rest of that
        // block and the whole fourth one must keep the marker.
        QTest::newRow("once, ends mid-block") << 1 << 1.0f << 512 << 300 << false << 1;
        QTest::newRow("twice back to back") << 2 << 1.0f << 768 << 600 << false << 2;
        QTest::newRow("half volume") << 1 << 0.5f << 384 << 300 << false << 1;
        // Ten blocks of 128 hold four full passes of 300 frames and 80 frames of a fifth. A
        // request for 0 repetitions is expected to report 0 passes all the same, while -1 reports
        // the 4 completed ones.
        QTest::newRow("zero repeats until stopped") << 0 << 1.0f << 1280 << 1280 << true << 0;
        QTest::newRow("negative repeats until stopped") << -1 << 1.0f << 1280 << 1280 << true << 4;
    }

    void repetitions()
    {
        QFETCH(int, repetitions);
        QFETCH(float, volume);
        QFETCH(int, renderFrames);
        QFETCH(int, soundFrames);
        QFETCH(bool, playingAfter);
        QFETCH(int, playedAfter);

        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, volume, repetitions);
        QVERIFY(player.isPlaying(m_sound));
        const Rendered out = render(player, renderFrames);

        for (int j = 0; j < renderFrames; ++j) {
            const short *frame = out.samples.data() + 2 * j;
            if (j < soundFrames) {
                // Passes follow each other without a gap: output frame 300 is frame 0 of the
                // second pass.
                const size_t k = size_t(j % 300);
                // The comparison is exact, so the factors stand in a fixed order and the cast cuts
                // towards zero; rounding in the player would fail here.
                QCOMPARE(frame[0], short(m_left[k] * 32767.0f * volume));
                QCOMPARE(frame[1], short(m_right[k] * 32767.0f * volume));
            } else {
                // The rest of the block keeps what the engine wrote.
                QCOMPARE(frame[0], short(1234));
                QCOMPARE(frame[1], short(1234));
            }
        }
        QCOMPARE(player.isPlaying(m_sound), playingAfter);
        QCOMPARE(player.playedCount(m_sound), playedAfter);
    }

    void fullScaleSample()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, 1.0f, 1);
        short frame[2] = {};
        player.processInterleaved(frame, 1);
        QCOMPARE(frame[0], short(32767));
        QCOMPARE(frame[1], short(-32767));

        AudioPlayer half;
        half.setSampleRate(48000);
        half.play(m_sound, 0.5f, 1);
        half.processInterleaved(frame, 1);
        // 32767 * 0.5 is 16383.5, and the fraction is dropped rather than rounded up to 16384.
        QCOMPARE(frame[0], short(16383));
    }

    void volumesWithoutAUsableNumber_data()
    {
        QTest::addColumn<float>("volume");
        QTest::addColumn<int>("fullScale"); // frame 0: left 1.0, right -1.0
        QTest::addColumn<int>("silence");   // frame 50: left 0.0
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0 << 0;
        // Infinity times the 0.0 at frame 50 gives NaN, which must come out as silence and not as
        // an arbitrary integer.
        QTest::newRow("infinite") << std::numeric_limits<float>::infinity() << 32767 << 0;
        // 1.0 * 32767 * 4 is 131068, far outside a short, so it must be held at the limit instead
        // of wrapping round.
        QTest::newRow("far above 1") << 4.0f << 32767 << 0;
    }

    void volumesWithoutAUsableNumber()
    {
        QFETCH(float, volume);
        QFETCH(int, fullScale);
        QFETCH(int, silence);
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, volume, 1);
        const Rendered out = render(player, 64);
        QCOMPARE(int(out.samples[0]), fullScale);
        // Held at the limit, the negative side reaches -32768, one step beyond the -32767 that
        // full scale gives at volume 1.
        QCOMPARE(int(out.samples[1]), fullScale == 0 ? 0 : -32768);
        // Index 100 is the left sample of frame 50, where the ramp has just returned to zero.
        QCOMPARE(int(out.samples[100]), silence);
    }

    void playingAgainOnlyChangesVolume()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, 1.0f, 1);
        render(player, 128);
        player.play(m_sound, 0.5f, 1);
        const Rendered out = render(player, 384);
        // Still the first pass: position 128 onwards, now at half volume, ending after 172 frames.
        QCOMPARE(out.samples[0], short(m_left[128] * 32767.0f * 0.5f));
        // 300 - 128 leaves 172 frames, so frame 172 is the first one left untouched.
        QCOMPARE(out.samples[2 * 172], short(1234));
        QCOMPARE(player.playedCount(m_sound), 1);
        QVERIFY(!player.isPlaying(m_sound));

        // After it ended, a new request starts from the first frame.
        player.play(m_sound, 1.0f, 1);
        const Rendered again = render(player, 1);
        QCOMPARE(again.samples[0], short(32767));
        // The repeated request reuses the slot the sound already holds.
        QCOMPARE(player.usedSlots(), 1);
    }

    void stopThenRestartBeforeNextBlock()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, 1.0f, 0);
        render(player, 100);
        // The GUI thread stops and restarts between two blocks: the restart wins and starts over.
        player.stop(m_sound);
        // The stop shows in isPlaying() at once, before any block has run.
        QVERIFY(!player.isPlaying(m_sound));
        player.play(m_sound, 1.0f, 0);
        QVERIFY(player.isPlaying(m_sound));
        const Rendered out = render(player, 1);
        // Continuing from frame 100 would give 0 here, because 100 % 50 is 0; only a start from
        // frame 0 gives full scale.
        QCOMPARE(out.samples[0], short(32767));

        // A stop alone silences the slot from the next block on.
        player.stop(m_sound);
        const Rendered silent = render(player, 128);
        // A stopped sound leaves the buffer as it was; it does not write zeros.
        QCOMPARE(silent.samples[0], short(1234));
        QVERIFY(!player.isPlaying(m_sound));
    }

    void higherSlotWins()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, 1.0f, 0);
        player.play(m_other, 1.0f, 0);
        AudioFile other;
        other.setSampleRate(48000);
        QVERIFY(other.load(m_other));
        // Both sounds are playing, yet the output must equal the later one alone: slots replace
        // each other and are not mixed.
        const Rendered out = render(player, 256);
        for (int j = 0; j < 256; ++j)
            QCOMPARE(out.samples[size_t(2 * j)], short(other.left()[size_t(j)] * 32767.0f));
        // Once the higher slot stops, the lower one is heard again.
        player.stop(m_other);
        const Rendered lower = render(player, 1);
        // The lower sound kept its time while it was covered: it goes on at frame 256 (0.06 *
        // 32767, cut to 1966), not at frame 0.
        QCOMPARE(lower.samples[0], short(m_left[256] * 32767.0f));
    }

    void resourceNames()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        // The "qrc:/" and ":/" spellings name one sound, so either may start, query or stop what
        // the other began without taking a second slot.
        player.play("qrc:/sounds/in-sound.wav", 1.0f, 0);
        QVERIFY(player.isPlaying(":/sounds/in-sound.wav"));
        render(player, 128);
        player.stop(":/sounds/in-sound.wav");
        QVERIFY(!player.isPlaying("qrc:/sounds/in-sound.wav"));
        player.play(":/sounds/in-sound.wav", 1.0f, 1);
        QCOMPARE(player.usedSlots(), 1);
        // 23040 frames at 48000 Hz: 180 blocks exactly.
        render(player, 23040);
        // The end must be noticed in the block that uses up the last frame, since no further block
        // runs before this check.
        QVERIFY(!player.isPlaying("qrc:/sounds/in-sound.wav"));
        QCOMPARE(player.playedCount(":/sounds/in-sound.wav"), 1);
    }

    void failedLoads()
    {
        AudioPlayer player;
        player.play("qrc:/sounds/in-sound.wav", 1.0f, 1); // no sample rate yet
        // A refused load takes no slot, so the same request can succeed once the rate is known.
        QCOMPARE(player.usedSlots(), 0);
        player.setSampleRate(48000);
        player.play("qrc:/sounds/in-sound.wav", 1.0f, 1);
        QCOMPARE(player.usedSlots(), 1);
        player.play(m_dir.filePath("nothing-here.wav"), 1.0f, 1);
        player.play("qrc:/sounds/no-such-sound.wav", 1.0f, 1);
        QCOMPARE(player.usedSlots(), 1);
        // Stopping a name that no slot holds only has to return.
        player.stop("never-loaded.wav");
    }

    void eleventhSoundLeavesTableIntact()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        QStringList names;
        for (int i = 0; i < 11; ++i) {
            const QString path = m_dir.filePath(QString("s%1.wav").arg(i));
            QVERIFY(!writeSound(path, 10, 0.5f).isEmpty());
            names << path;
            player.play(path, 1.0f, 1);
        }
        // No block has run, so none of the sounds has ended and freed its place; the eleventh is
        // refused and the first ten keep playing.
        QCOMPARE(player.usedSlots(), AudioPlayer::kSlotCount);
        QVERIFY(!player.isPlaying(names.last()));
        for (int i = 0; i < 10; ++i)
            QVERIFY(player.isPlaying(names.at(i)));
    }

    // Steps: "play N" / "stop N" for owner N, "play -" / "stop -" without an owner, "gone N"
    // when owner N is destroyed; then whether the sound still plays. An invitation's ringtone
    // must survive a second invitation's dialog and the settings' preview of the same sound.
    void ownedSounds_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("playing");
        QTest::newRow("owner stops its own") << QStringList{"play 1", "stop 1"} << false;
        QTest::newRow("a stranger's stop does nothing") << QStringList{"play 1", "stop 2"} << true;
        // Both owners hold a claim on the one sound, and it plays until the last claim is gone.
        QTest::newRow("replaced owner leaves") << QStringList{"play 1", "play 2", "gone 1"} << true;
        QTest::newRow("both owners leave") << QStringList{"play 1", "play 2", "stop 1", "gone 2"} << false;
        QTest::newRow("preview stop keeps the ringtone") << QStringList{"play 1", "play -", "stop -"} << true;
        // A request without an owner counts as a claim of its own, which an owner's stop does not
        // withdraw.
        QTest::newRow("ringtone stop keeps the preview") << QStringList{"play -", "play 1", "stop 1"} << true;
        QTest::newRow("owner gone silences") << QStringList{"play 1", "gone 1"} << false;
        QTest::newRow("old claims end with the sound") << QStringList{"play 1", "stop 1", "play 2", "stop 2"} << false;
        QTest::newRow("unowned as before") << QStringList{"play -", "stop -"} << false;
    }

    void ownedSounds()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, playing);

        AudioPlayer player;
        player.setSampleRate(48000);
        // The digit in a step is used directly as the index here, so owners in the table must stay
        // below 3.
        QScopedPointer<QObject> owners[3] = {QScopedPointer<QObject>(new QObject), QScopedPointer<QObject>(new QObject),
                                             QScopedPointer<QObject>(new QObject)};
        for (const QString &step : qAsConst(steps)) {
            const QStringList words = step.split(' ');
            QObject *owner = words.at(1) == "-" ? nullptr : owners[words.at(1).toInt()].data();
            if (words.at(0) == "play")
                player.play(m_sound, 1.0f, 0, owner);
            else if (words.at(0) == "stop")
                player.stop(m_sound, owner);
            else
                owners[words.at(1).toInt()].reset();
            // The audio thread takes each request at the next block.
            render(player, kBlock);
        }
        QCOMPARE(player.isPlaying(m_sound), playing);
        const Rendered out = render(player, kBlock);
        // Checks the audio as well as the flag: a changed first sample means the player really
        // wrote to the block.
        QCOMPARE(out.samples[0] != short(1234), playing);
    }

    void emptyBlockAndNullOutput()
    {
        AudioPlayer player;
        player.setSampleRate(48000);
        player.play(m_sound, 1.0f, 1);
        // Neither a null buffer nor a block of zero frames may move the position, so the next real
        // frame is still frame 0.
        player.processInterleaved(nullptr, 128);
        short frame[2] = {5, 5};
        player.processInterleaved(frame, 0);
        QCOMPARE(frame[0], short(5));
        player.processInterleaved(frame, 1);
        QCOMPARE(frame[0], short(32767));
    }

private:
    // Holds the generated WAV files and removes them when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_sound;
    QString m_other;
    std::vector<float> m_left;
    std::vector<float> m_right;
};

// The player needs no window system, so a core application is enough.
QTEST_GUILESS_MAIN(TestAudioPlayer)
#include "tst_audioplayer.moc"
