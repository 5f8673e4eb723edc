/*
 * Turns sound files into normalised float channels, and cuts and saves them. Both load calls end
 * in decodeAndClose, which runs decode: read to the end, convert to the model's rate, split into
 * left and right, scale each channel, then signal. The load from bytes differs only in its source,
 * since libsndfile calls the vf functions, which walk m_source through m_memoryPosition.
 * loadPreview goes its own way, keeping peaks instead of every frame and doing no rate conversion.
 * The sample rate must be set before a full load, which refuses to run without one.
 */
#include "AudioFile.h"

#include <QFile>
#include <QFileInfo>

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
// Frames beyond this would overflow the int frame count the readers work with.
constexpr sf_count_t kMaximumFrames = std::numeric_limits<int>::max() / 2;
constexpr int kScratchSamples = 4096;

AudioFile *model(void *userData)
{
    return static_cast<AudioFile *>(userData);
}
}

AudioFile::AudioFile(QObject *parent)
    : QObject(parent)
{
}

AudioFile::~AudioFile() = default;

// Samples already held are not converted again; the new rate counts from the next load, and at
// once for duration, info and save.
void AudioFile::setSampleRate(int sampleRate)
{
    m_sampleRate = sampleRate;
    emit sampleRateChanged();
}

QString AudioFile::name() const
{
    // Without a slash lastIndexOf gives -1, so the text is taken from 0 and the whole name is
    // returned.
    return m_name.mid(m_name.lastIndexOf(QLatin1Char('/')) + 1);
}

QString AudioFile::info() const
{
    return QStringLiteral("%1 / %2 / %3")
        .arg(name())
        .arg(m_sampleRate)
        .arg(m_channels == 2 ? QStringLiteral("STEREO") : QStringLiteral("MONO"));
}

int AudioFile::duration() const
{
    if (m_sampleRate < 1)
        return 0;
    // Whole seconds, rounded up: 44101 frames at 44100 Hz give 2.
    return static_cast<int>(std::ceil(static_cast<float>(m_frames) / static_cast<float>(m_sampleRate)));
}

void AudioFile::setStoredName(const QString &name)
{
    const QString before = this->name();
    m_name = name;
    // Only the part after the last slash is visible, so the same file name in another folder
    // changes m_name without a signal.
    if (this->name() != before)
        emit nameChanged();
}

void AudioFile::clearChannels()
{
    m_left.clear();
    m_right.clear();
}

bool AudioFile::load(const QString &filename)
{
    if (m_sampleRate == 0) {
        std::fprintf(stderr, "Sample rate is not defined\n");
        return false;
    }

    setStoredName(filename);
    // Thousands of bytes, rounded down: a file of 1999 bytes gives 1.
    m_size = static_cast<int>(QFileInfo(filename).size() / 1000);
    // decode appends to the right channel, so old samples left here would come before the new
    // ones. A mono load relies on this too, as it never touches the right channel.
    clearChannels();

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    // info goes on by reference, so decodeAndClose sees what sf_open filled in, whichever argument
    // is evaluated first.
    return decodeAndClose(sf_open(QFile::encodeName(filename).constData(), SFM_READ, &info), info);
}

bool AudioFile::loadPreview(const QString &filename, int maxFrames)
{
    setStoredName(filename);
    m_size = static_cast<int>(QFileInfo(filename).size() / 1000);
    clearChannels();
    m_frames = 0;

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = maxFrames > 0 ? sf_open(QFile::encodeName(filename).constData(), SFM_READ, &info) : nullptr;
    if (!file || info.channels < 1) {
        if (file)
            sf_close(file);
        emit framesChanged();
        return false;
    }
    m_channels = info.channels;
    const int channels = info.channels;
    // File frames per kept frame, rounded up so that the whole file fits. For 10000 frames and a
    // maxFrames of 300 it is 10299 / 300 = 34, which gives 294 full stretches and a last one of 4
    // frames: 295 points.
    const sf_count_t stretch = std::max<sf_count_t>(1, (info.frames + maxFrames - 1) / maxFrames);
    m_left.reserve(size_t(maxFrames));
    if (channels > 1)
        m_right.reserve(size_t(maxFrames));

    float scratch[kScratchSamples];
    // Whole frames that fit the scratch buffer: 682 for six channels. Above 4096 channels it is 0
    // and the loop does not run.
    const sf_count_t ask = kScratchSamples / channels;
    float strongest[2] = {0.0f, 0.0f};
    sf_count_t inStretch = 0;
    auto keep = [&] {
        m_left.push_back(strongest[0]);
        if (channels > 1)
            m_right.push_back(strongest[1]);
        strongest[0] = strongest[1] = 0.0f;
        inStretch = 0;
    };
    // The header's frame count may lie; the loop stops at the real end and at maxFrames frames.
    while (ask > 0 && int(m_left.size()) < maxFrames) {
        const sf_count_t got = sf_readf_float(file, scratch, ask);
        if (got <= 0)
            break;
        for (sf_count_t f = 0; f < got && int(m_left.size()) < maxFrames; ++f) {
            for (int c = 0; c < std::min(channels, 2); ++c) {
                const float sample = scratch[f * channels + c];
                // Compared by magnitude but stored with its sign, so a trough stays negative.
                if (std::fabs(sample) > std::fabs(strongest[c]))
                    strongest[c] = sample;
            }
            if (++inStretch == stretch)
                keep();
        }
    }
    // The frames after the last full stretch still get a point of their own, if there is room.
    if (inStretch > 0 && int(m_left.size()) < maxFrames)
        keep();
    sf_close(file);

    normalise(m_left);
    if (channels > 1)
        normalise(m_right);
    m_frames = static_cast<int>(m_left.size());
    emit framesChanged();
    emit channelsChanged();
    return true;
}

bool AudioFile::load(const QString &name, const QByteArray &data)
{
    m_readOnly = true;
    setStoredName(name);
    m_size = data.size() / 1000;
    // The model keeps the bytes because the callbacks read from them while libsndfile decodes; the
    // position has to start at 0 for each load.
    m_source = data;
    m_memoryPosition = 0;
    clearChannels();

    SF_VIRTUAL_IO io;
    io.get_filelen = &AudioFile::vfget_filelen;
    io.seek = &AudioFile::vfseek;
    io.read = &AudioFile::vfread;
    io.write = &AudioFile::vfwrite;
    io.tell = &AudioFile::vftell;

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    return decodeAndClose(sf_open_virtual(&io, SFM_READ, &info, this), info);
}

bool AudioFile::decodeAndClose(SNDFILE *file, const SF_INFO &info)
{
    // The name, size and cleared channels set by the caller stay as they are after a failed open;
    // only the frame count is reset here.
    if (!file) {
        m_frames = 0;
        emit framesChanged();
        return false;
    }
    decode(file, info);
    sf_close(file);
    return true;
}

void AudioFile::decode(SNDFILE *file, const SF_INFO &info)
{
    m_channels = info.channels;
    const int channels = std::max(1, info.channels);

    std::vector<float> interleaved;
    float scratch[kScratchSamples];
    const sf_count_t ask = kScratchSamples / channels;
    sf_count_t framesRead = 0;
    // The count comes from what was really read, not from the header. The last chunk may pass the
    // limit by less than 4096 frames, which still fits an int because the limit is half of its
    // range.
    while (ask > 0 && framesRead < kMaximumFrames) {
        const sf_count_t got = sf_readf_float(file, scratch, ask);
        if (got <= 0)
            break;
        interleaved.insert(interleaved.end(), scratch, scratch + got * channels);
        framesRead += got;
    }

    sf_count_t frames = framesRead;
    const std::vector<float> *samples = &interleaved;
    std::vector<float> converted;
    if (info.samplerate != m_sampleRate) {
        // Worked out in integers so that an exact ratio (21168 frames at 44100 Hz is 23040 at
        // 48000 Hz) does not lose its last frame to rounding.
        sf_count_t outFrames = 0;
        if (info.samplerate > 0 && m_sampleRate > 0)
            outFrames = std::min<sf_count_t>(framesRead * m_sampleRate / info.samplerate, kMaximumFrames);
        // Filled with zeros, so output frames the converter does not write are silence.
        converted.assign(static_cast<size_t>(outFrames * channels), 0.0f);

        SRC_DATA data;
        std::memset(&data, 0, sizeof data);
        data.data_in = interleaved.data();
        data.data_out = converted.data();
        data.input_frames = static_cast<long>(framesRead);
        data.output_frames = static_cast<long>(outFrames);
        data.src_ratio = info.samplerate > 0 ? static_cast<double>(m_sampleRate) / info.samplerate : 0.0;
        if (src_simple(&data, SRC_SINC_BEST_QUALITY, channels) != 0)
            std::fprintf(stderr, "Sample rate conversion failed\n");
        frames = outFrames;
        samples = &converted;
    }

    // Split: mono goes to the left channel; otherwise the first two channels of every frame (a file
    // of more channels keeps its first pair).
    m_left.reserve(static_cast<size_t>(frames));
    if (channels == 1) {
        m_left.assign(samples->begin(), samples->begin() + frames);
    } else {
        m_right.reserve(static_cast<size_t>(frames));
        for (sf_count_t i = 0; i < frames; ++i) {
            m_left.push_back((*samples)[static_cast<size_t>(i * channels)]);
            m_right.push_back((*samples)[static_cast<size_t>(i * channels + 1)]);
        }
    }

    normalise(m_left);
    if (m_channels != 1)
        normalise(m_right);

    m_frames = static_cast<int>(m_left.size());
    emit framesChanged();
    emit channelsChanged();
}

// Scales one channel so that its strongest sample reaches magnitude 1. With a peak of -0.5 the
// gain is 2, and 0.25 becomes 0.5. Left and right are scaled apart, so their loudness relative to
// each other is not kept.
void AudioFile::normalise(std::vector<float> &channel)
{
    if (channel.empty())
        return;
    float largest = -1.0f;
    float smallest = 1.0f;
    for (float s : channel) {
        largest = std::max(largest, s);
        smallest = std::min(smallest, s);
    }
    // A silent channel has no peak to scale by; it stays as it is.
    bool silent = true;
    for (float s : channel) {
        if (s != 0.0f) {
            silent = false;
            break;
        }
    }
    if (silent)
        return;
    const float peak = std::fabs(largest) > std::fabs(smallest) ? largest : smallest;
    // The absolute value keeps a negative peak from inverting the channel.
    const float gain = std::fabs(1.0f / peak);
    for (float &s : channel)
        s *= gain;
}

bool AudioFile::save(const QString &filename)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = m_sampleRate;
    info.channels = m_channels == 2 ? 2 : 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(QFile::encodeName(filename).constData(), SFM_WRITE, &info);
    if (!file)
        return false;

    if (info.channels == 2) {
        std::vector<float> interleaved;
        interleaved.reserve(static_cast<size_t>(m_frames) * 2);
        for (int i = 0; i < m_frames; ++i) {
            // read leaves its outputs untouched when a frame is out of range, so these zeros are
            // what would be written then.
            float l = 0.0f;
            float r = 0.0f;
            read(i, &l, &r);
            interleaved.push_back(l);
            interleaved.push_back(r);
        }
        sf_writef_float(file, interleaved.data(), m_frames);
    } else {
        sf_writef_float(file, m_left.data(), static_cast<sf_count_t>(m_left.size()));
    }
    sf_write_sync(file);
    sf_close(file);
    return true;
}

// start and end are fractions of the length, clamped to 0..1. With 1000 frames, 0.25 and 0.75 give
// first = 250 and limit = 749.25, so frames 250 to 749 stay, 500 in all. If end does not lie
// beyond start, the channels can end up empty.
bool AudioFile::crop(float start, float end)
{
    start = std::clamp(start, 0.0f, 1.0f);
    end = std::clamp(end, 0.0f, 1.0f);
    auto cut = [start, end](std::vector<float> &channel) {
        const int n = static_cast<int>(channel.size());
        const int first = static_cast<int>(static_cast<float>(n) * start);
        const float limit = static_cast<float>(n - 1) * end;
        std::vector<float> kept;
        for (int j = first; j < n && static_cast<float>(j) < limit; ++j)
            kept.push_back(channel[static_cast<size_t>(j)]);
        channel.swap(kept);
    };
    cut(m_left);
    cut(m_right);
    m_frames = static_cast<int>(m_left.size());
    // Four bytes per float over both channels: 10000 frames in stereo give 80. From here on the
    // size describes the samples in memory, not the source file.
    m_size = static_cast<int>(4 * (m_left.size() + m_right.size()) / 1000);
    emit framesChanged();
    return true;
}

sf_count_t AudioFile::vfget_filelen(void *userData)
{
    return model(userData)->m_source.size();
}

sf_count_t AudioFile::vfseek(sf_count_t offset, int whence, void *userData)
{
    AudioFile *self = model(userData);
    const qint64 length = self->m_source.size();
    qint64 position = self->m_memoryPosition;
    switch (whence) {
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position += offset;
        break;
    case SEEK_END:
        position = length + offset;
        break;
    default:
        break;
    }
    // Positions outside the data are pulled to its ends, so vfread never starts before the first
    // byte or past the last. An unknown whence leaves the position where it was.
    self->m_memoryPosition = std::clamp<qint64>(position, 0, length);
    return self->m_memoryPosition;
}

// Counts bytes, not frames. Near the end it hands over what is left, and at the end 0, which
// libsndfile takes as end of file.
sf_count_t AudioFile::vfread(void *buffer, sf_count_t count, void *userData)
{
    AudioFile *self = model(userData);
    const qint64 available = self->m_source.size() - self->m_memoryPosition;
    const qint64 n = std::max<qint64>(0, std::min<qint64>(count, available));
    if (n > 0) {
        std::memcpy(buffer, self->m_source.constData() + self->m_memoryPosition, static_cast<size_t>(n));
        self->m_memoryPosition += n;
    }
    return n;
}

sf_count_t AudioFile::vfwrite(const void *, sf_count_t, void *)
{
    // The bytes are only opened for reading, so no write is accepted.
    return 0;
}

sf_count_t AudioFile::vftell(void *userData)
{
    return model(userData)->m_memoryPosition;
}
