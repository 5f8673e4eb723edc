/*
 * Reads a sound file through libsndfile in one call, which converts the samples to 16 bits and
 * leaves the channels interleaved.
 */
#include "WavTrack.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>

WavTrack WavTrack::read(const QString &path)
{
    WavTrack track;
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return track;
    track.format = info.format;
    track.channels = info.channels;
    track.rate = info.samplerate;
    // A frame holds one sample per channel: 100 stereo frames need 200 shorts.
    track.samples.resize(size_t(info.frames) * size_t(std::max(1, info.channels)));
    sf_readf_short(file, track.samples.data(), info.frames);
    sf_close(file);
    return track;
}
