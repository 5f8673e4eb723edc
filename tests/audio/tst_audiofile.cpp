/*
 * Checks how AudioFile loads, converts, normalises, crops, reads and saves sound, using WAV files
 * written here through libsndfile and sounds from the Qt resources. A typical test builds
 * interleaved samples, writes them to the shared temporary directory, gives an AudioFile its
 * sample rate, loads the file and compares the channels. The rate has to be set before load, since
 * without it no frames come out. Loading from a path and loading from bytes are told apart,
 * because the two differ in the read-only flag and in what they return on failure.
 */
#include "AudioFile.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
// Writes a WAV file with the given interleaved float samples.
bool writeWav(const QString &path, int rate, int channels, const std::vector<float> &samples,
              int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
    // Zeroed first, so the fields not set below do not hold stray values when sf_open reads the
    // struct.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    // The call counts frames, not samples, so the interleaved length is divided by the channels:
    // 24690 stereo samples are 12345 frames.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
    return true;
}

// Despite its name this gives a sine, 0.05 radians per frame, with each channel one radian ahead
// of the one before, so swapped or merged channels would show in a comparison. The frame loop is
// the outer one, which gives the interleaved order writeWav expects.
std::vector<float> ramp(int frames, int channels, float amplitude)
{
    std::vector<float> samples;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(amplitude * std::sin(0.05f * i + c));
    return samples;
}
}

// The tests share m_dir and nothing else. Each one writes under its own file names, so their order
// does not matter; data rows of one test overwrite the same file.
class TestAudioFile : public QObject
{
    Q_OBJECT

private slots:
    // When this check fails Qt Test runs none of the tests, which would otherwise all fail on
    // writing their files.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void resourceSoundsConvertTo48k_data()
    {
        // The frame counts are those at 44100 Hz, before conversion. The test derives the
        // converted count from them: 21168 * 48000 / 44100 = 23040.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("sourceFrames");
        QTest::newRow("in") << "in-sound.wav" << 21168;
        QTest::newRow("out") << "out-sound.wav" << 21168;
        QTest::newRow("calling") << "calling-sound.wav" << 204624;
        QTest::newRow("call-1") << "call-sound-1.wav" << 85995;
        QTest::newRow("call-4") << "call-sound-4.wav" << 85995;
    }

    void resourceSoundsConvertTo48k()
    {
        QFETCH(QString, name);
        QFETCH(int, sourceFrames);
        QFile resource(":/sounds/" + name);
        QVERIFY(resource.open(QIODevice::ReadOnly));
        AudioFile file;
        file.setSampleRate(48000);
        // Attached after setSampleRate, so the spy counts the signals of the load alone.
        QSignalSpy frames(&file, &AudioFile::framesChanged);
        QVERIFY(file.load(":/sounds/" + name, resource.readAll()));
        // The product needs 64 bits: 204624 * 48000 is about 9.8 thousand million, beyond an int.
        QCOMPARE(file.frames(), static_cast<int>(qint64(sourceFrames) * 48000 / 44100));
        QCOMPARE(file.channels(), 2);
        QCOMPARE(frames.count(), 1);
        QCOMPARE(file.name(), name);
        QCOMPARE(file.info(), name + " / 48000 / STEREO");
        // Loading from bytes makes the file read-only; sameRateKeepsFramesExactly shows the
        // opposite for a load from a path.
        QVERIFY(file.readOnly());
        float peak = 0;
        // Normalising brings the loudest sample to full scale. The sign is dropped because the
        // peak may be a negative sample.
        for (float s : file.left())
            peak = std::max(peak, std::fabs(s));
        QCOMPARE(peak, 1.0f);
    }

    void inSoundLastsOneSecondRoundedUp()
    {
        QFile resource(":/sounds/in-sound.wav");
        QVERIFY(resource.open(QIODevice::ReadOnly));
        AudioFile file;
        file.setSampleRate(48000);
        file.load(":/sounds/in-sound.wav", resource.readAll());
        // 23040 frames at 48000 Hz last 0.48 seconds, which duration() reports as 1.
        QCOMPARE(file.frames(), 23040);
        QCOMPARE(file.duration(), 1);
        // The size is that of the encoded bytes handed to load, in thousands and rounded down, not
        // that of the converted samples.
        QCOMPARE(file.size(), static_cast<int>(resource.size() / 1000));
    }

    void sameRateKeepsFramesExactly()
    {
        const QString path = m_dir.filePath("same.wav");
        QVERIFY(writeWav(path, 48000, 2, ramp(12345, 2, 0.5f)));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        // With equal rates there is nothing to resample, so not one frame may be added or lost at
        // the ends.
        QCOMPARE(file.frames(), 12345);
        QCOMPARE(file.right().size(), size_t(12345));
        QVERIFY(!file.readOnly());
    }

    // The preview of a take holds a bounded number of frames however long the take is, and a
    // short click anywhere in it still shows at its place.
    void previewIsBoundedAndKeepsPeaks_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("expected");
        // The bound of 4000 sets how many source frames share one preview frame, rounded up. Two
        // minutes are 5760000 frames, so 1440 share one and 4000 come out. For 28003 frames the
        // quotient is just over 7, so 8 share one and 28003 / 8 rounds up to 3501.
        QTest::newRow("shorter than the bound") << 3000 << 2 << 3000;
        QTest::newRow("two minutes of stereo") << 2 * 60 * 48000 << 2 << 4000;
        QTest::newRow("an uneven mono length") << 4000 * 7 + 3 << 1 << 3501; // stretches of 8 frames
    }

    void previewIsBoundedAndKeepsPeaks()
    {
        QFETCH(int, frames);
        QFETCH(int, channels);
        QFETCH(int, expected);
        std::vector<float> samples(size_t(frames) * size_t(channels), 0.01f);
        const int click = frames / 3;
        // The click goes into the left channel alone and is negative, so the smallest element of
        // left() finds it.
        samples[size_t(click) * size_t(channels)] = -0.9f;
        const QString path = m_dir.filePath("preview.wav");
        QVERIFY(writeWav(path, 48000, channels, samples));

        AudioFile file;
        // No sample rate has been set on this object: the preview does not need one, unlike load.
        QVERIFY(file.loadPreview(path, 4000));
        QCOMPARE(file.frames(), expected);
        // Capacity is checked rather than size, so a buffer that grew with the whole take and was
        // cut down afterwards would fail.
        QCOMPARE(file.left().capacity() <= size_t(4000), true);
        const auto loudest = std::min_element(file.left().begin(), file.left().end());
        QCOMPARE(*loudest, -1.0f); // the click, brought to full scale
        // The position is compared as a fraction of the length, since preview frames and source
        // frames differ in number. For the mono row the click at 9334 falls in preview frame 1166,
        // and 1166 / 3501 is 0.333.
        const double where = double(loudest - file.left().begin()) / file.frames();
        QVERIFY2(std::abs(where - 1.0 / 3.0) < 0.01, qPrintable(QString::number(where)));
        QCOMPARE(file.right().size(), channels == 2 ? size_t(expected) : size_t(0));
        QVERIFY(!file.loadPreview(m_dir.filePath("missing.wav"), 4000));
        // A failed preview also clears the one held before.
        QCOMPARE(file.frames(), 0);
    }

    void monoFile()
    {
        const QString path = m_dir.filePath("mono.wav");
        QVERIFY(writeWav(path, 48000, 1, ramp(1000, 1, 0.5f)));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        QCOMPARE(file.channels(), 1);
        QVERIFY(file.right().empty());
        QVERIFY(file.info().endsWith("MONO"));
        // Both outputs start at 7, outside the normalised range. As they start equal, the first
        // comparison would pass even if read wrote nothing; the second, against the stored sample,
        // rules that out.
        float l = 7, r = 7;
        file.read(10, &l, &r);
        QCOMPARE(l, r);
        QCOMPARE(l, file.left()[10]);

        const QString saved = m_dir.filePath("mono-saved.wav");
        QVERIFY(file.save(saved));
        SF_INFO info{};
        SNDFILE *sf = sf_open(QFile::encodeName(saved).constData(), SFM_READ, &info);
        QVERIFY(sf);
        QCOMPARE(info.channels, 1);
        // The source was 16-bit PCM, yet save writes 32-bit float, so the format of the source is
        // not carried over.
        QCOMPARE(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        QCOMPARE(int(info.frames), 1000);
        sf_close(sf);
    }

    void silentFileStaysSilent()
    {
        const QString path = m_dir.filePath("silent.wav");
        QVERIFY(writeWav(path, 48000, 2, std::vector<float>(2 * 500, 0.0f)));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        QCOMPARE(file.frames(), 500);
        // The peak of silence is 0, so normalising must not divide by it. Qt's fuzzy float
        // comparison against 0 accepts nothing but 0, so NaN or faint noise would fail here.
        for (size_t i = 0; i < 500; ++i) {
            QCOMPARE(file.left()[i], 0.0f);
            QCOMPARE(file.right()[i], 0.0f);
        }
    }

    void channelsNormaliseEachByItself()
    {
        // Left between -0.25 and 0.5, right between -0.1 and 0.05.
        std::vector<float> samples = {-0.25f, 0.05f, 0.5f, -0.1f, 0.0f, 0.0f};
        const QString path = m_dir.filePath("normalise.wav");
        // Float format keeps the small values from being rounded to 16 bits before they are
        // loaded.
        QVERIFY(writeWav(path, 48000, 2, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        // The left peak is 0.5, so -0.25 becomes -0.5. The right peak is 0.1, from a negative
        // sample, so 0.05 becomes 0.5. One common gain of 2 would have left the right channel at
        // 0.1 and -0.2.
        QCOMPARE(file.left()[0], -0.5f);
        QCOMPARE(file.left()[1], 1.0f);
        QCOMPARE(file.right()[0], 0.5f);
        QCOMPARE(file.right()[1], -1.0f);
    }

    void stereoSaveRoundTrips()
    {
        const QString path = m_dir.filePath("stereo.wav");
        QVERIFY(writeWav(path, 48000, 2, ramp(300, 2, 1.0f), SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        const QString saved = m_dir.filePath("stereo-saved.wav");
        QVERIFY(file.save(saved));
        AudioFile again;
        again.setSampleRate(48000);
        QVERIFY(again.load(saved));
        QCOMPARE(again.frames(), 300);
        // The vectors are compared element by element for exact equality. That can hold because
        // the saved samples are already at full scale and are stored as floats, so the second load
        // changes nothing.
        QCOMPARE(again.left(), file.left());
        QCOMPARE(again.right(), file.right());
        // Saving into a directory that does not exist reports failure instead of creating it.
        QVERIFY(!file.save(m_dir.filePath("missing/dir/x.wav")));
    }

    void crop_data()
    {
        QTest::addColumn<float>("start");
        QTest::addColumn<float>("end");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("count");
        // Start and end are fractions of the 100 frames written by the test. The range from 0 to 1
        // keeps 99 of them, and from 0.5 it keeps 49, starting at frame 50. Values outside 0 to 1
        // are clamped, so -1 to 2 equals the whole range, and a reversed range leaves an empty
        // file.
        QTest::newRow("whole") << 0.0f << 1.0f << 0 << 99;
        QTest::newRow("second half") << 0.5f << 1.0f << 50 << 49;
        QTest::newRow("reversed") << 0.8f << 0.2f << 0 << 0;
        QTest::newRow("clamped") << -1.0f << 2.0f << 0 << 99;
    }

    void crop()
    {
        QFETCH(float, start);
        QFETCH(float, end);
        QFETCH(int, first);
        QFETCH(int, count);
        std::vector<float> samples;
        for (int i = 0; i < 100; ++i) {
            // Each frame has its own value, so the first sample after the crop tells where the cut
            // was made. The last frame is at full scale already.
            samples.push_back((i + 1) / 100.0f);
            samples.push_back(-(i + 1) / 100.0f);
        }
        const QString path = m_dir.filePath("crop.wav");
        QVERIFY(writeWav(path, 48000, 2, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        // A copy, because crop changes the vector that left() gives access to.
        const std::vector<float> before = file.left();
        QSignalSpy frames(&file, &AudioFile::framesChanged);
        // Crop succeeds and signals once even when nothing is left, as in the reversed row.
        QVERIFY(file.crop(start, end));
        QCOMPARE(frames.count(), 1);
        QCOMPARE(file.frames(), count);
        QCOMPARE(int(file.right().size()), count);
        // front() on an empty vector is undefined, which is what the reversed row would reach.
        if (count > 0)
            QCOMPARE(file.left().front(), before[size_t(first)]);
        // After a crop the size is counted from float samples: 4 bytes, 2 channels, in thousands
        // and rounded down. 99 frames are 792 bytes, so 0 is expected.
        QCOMPARE(file.size(), 4 * 2 * count / 1000);
    }

    void readOutOfRangeLeavesOutputs()
    {
        const QString path = m_dir.filePath("range.wav");
        QVERIFY(writeWav(path, 48000, 2, ramp(10, 2, 0.5f)));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        // One below the first frame, one past the last, and far beyond. The two outputs start at
        // different values, so a write to either would be seen.
        for (int index : {-1, 10, 1000}) {
            float l = 7, r = 8;
            file.read(index, &l, &r);
            QCOMPARE(l, 7.0f);
            QCOMPARE(r, 8.0f);
        }
    }

    void virtualIo()
    {
        AudioFile file;
        // Ten bytes are not a sound file, so the result is not checked; the bytes stay in the
        // object, and the callbacks below work on them.
        file.load("bytes", QByteArray("0123456789"));
        QCOMPARE(AudioFile::vfget_filelen(&file), sf_count_t(10));
        // Each step starts from the position the one before left, so the order matters. An unknown
        // whence value leaves the position at 6, and targets outside the data are clamped to its
        // ends, 10 and 0.
        QCOMPARE(AudioFile::vfseek(4, SEEK_SET, &file), sf_count_t(4));
        QCOMPARE(AudioFile::vfseek(2, SEEK_CUR, &file), sf_count_t(6));
        QCOMPARE(AudioFile::vfseek(3, 3, &file), sf_count_t(6));
        QCOMPARE(AudioFile::vfseek(-3, SEEK_END, &file), sf_count_t(7));
        QCOMPARE(AudioFile::vfseek(100, SEEK_SET, &file), sf_count_t(10));
        QCOMPARE(AudioFile::vfseek(-100, SEEK_CUR, &file), sf_count_t(0));
        char buffer[16] = {};
        QCOMPARE(AudioFile::vfread(buffer, 4, &file), sf_count_t(4));
        QCOMPARE(QByteArray(buffer, 4), QByteArray("0123"));
        QCOMPARE(AudioFile::vftell(&file), sf_count_t(4));
        // Six bytes remain after the first four, so a request for 16 is cut short, and the next
        // one gives 0 for the end of the data. Writing is refused with 0.
        QCOMPARE(AudioFile::vfread(buffer, 16, &file), sf_count_t(6));
        QCOMPARE(AudioFile::vfread(buffer, 16, &file), sf_count_t(0));
        QCOMPARE(AudioFile::vfwrite(buffer, 4, &file), sf_count_t(0));
    }

    void withoutSampleRate()
    {
        const QString path = m_dir.filePath("norate.wav");
        QVERIFY(writeWav(path, 44100, 2, ramp(441, 2, 0.5f)));
        AudioFile file;
        // Without a sample rate a load from a path fails and leaves the name empty, while the load
        // from bytes below returns true and still holds no frames. Callers have to look at
        // frames() as well as the result.
        QVERIFY(!file.load(path));
        QCOMPARE(file.frames(), 0);
        QCOMPARE(file.name(), QString());

        QFile bytes(path);
        QVERIFY(bytes.open(QIODevice::ReadOnly));
        QVERIFY(file.load("norate.wav", bytes.readAll()));
        QCOMPARE(file.frames(), 0);
    }

    void unreadableFiles()
    {
        AudioFile file;
        file.setSampleRate(48000);
        QSignalSpy frames(&file, &AudioFile::framesChanged);
        QVERIFY(!file.load(m_dir.filePath("does-not-exist.wav")));
        QVERIFY(!file.load("garbage", QByteArray(1000, 'x')));
        QVERIFY(!file.load("empty", QByteArray()));
        QCOMPARE(file.frames(), 0);
        // Each failed load signals once although the count stays at 0, so the signal means that a
        // load took place, not that the number differs.
        QCOMPARE(frames.count(), 3);
    }

    void readOnlyStaysAfterDiskLoad()
    {
        const QString path = m_dir.filePath("ro.wav");
        QVERIFY(writeWav(path, 48000, 2, ramp(10, 2, 0.5f)));
        QFile bytes(path);
        QVERIFY(bytes.open(QIODevice::ReadOnly));
        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load("ro.wav", bytes.readAll()));
        QVERIFY(file.load(path));
        // The flag set by the load from bytes survives the later load from a path; that load does
        // not reset it.
        QVERIFY(file.readOnly());
        QCOMPARE(file.frames(), 10);
    }

private:
    // Removes the directory and what the tests wrote in it when the test object is destroyed.
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestAudioFile)
#include "tst_audiofile.moc"
