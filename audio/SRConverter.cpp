/*
 * Carries 16-bit samples between two rates, with a ring and a libsamplerate callback state for
 * each direction. Writing puts a block into the side's ring. Reading either copies straight out of
 * the ring at ratio 1 or asks libsamplerate for frames, which then calls back into pull() to take
 * fixed blocks from the same ring as floats. The produced floats land in a read buffer shared by
 * both sides and are turned back into 16-bit samples before the read returns.
 */
#include "SRConverter.h"

#include "Logger.h"
#include "RingBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// One converter exists per process; each side's pull callback stages its block here.
float inputTemporaryBuffer[SRConverter::kScratchFloats];
// Each side needs its own buffer because libsamplerate keeps the pointer it was given and may use
// up the rest of a block in a later read, after the other side has pulled.
float outputTemporaryBuffer[SRConverter::kScratchFloats];
// Room for 1024 frames of 16-bit samples, which is eight pull blocks of 128 frames.
constexpr int kRingBytesPerChannel = 2048;
}

SRConverter::SRConverter(QObject *parent, int inputChannels, int outputChannels)
    : QObject(parent)
    , m_inputChannels(std::clamp(inputChannels, 1, 2))
    , m_outputChannels(std::clamp(outputChannels, 1, 2))
{
    m_outputRing = new RingBuffer(this, m_outputChannels * kRingBytesPerChannel);
    m_inputRing = new RingBuffer(this, m_inputChannels * kRingBytesPerChannel);
    std::memset(m_readBuffer, 0, sizeof m_readBuffer);

    int error = 0;
    // The state keeps this object's address as its user data, and the callbacks reach the ring and
    // channel count through it.
    m_inputState = src_callback_new(srcInputCallback, SRC_SINC_FASTEST, m_inputChannels, &error, this);
    // Created only after the first succeeded, so the error code still belongs to the state that
    // failed.
    if (m_inputState)
        m_outputState = src_callback_new(srcOutputCallback, SRC_SINC_FASTEST, m_outputChannels, &error, this);
    if (!m_inputState || !m_outputState) {
        Logger::instance()->setConsole(
            QStringLiteral("SRConverter - Failed to initialize Sample Rate Converter: %1")
                .arg(QString::fromUtf8(src_strerror(error))));
        std::exit(1);
    }
}

SRConverter::~SRConverter()
{
    // Only the libsamplerate states are deleted by hand; the rings are children of this object,
    // and QObject deletes them.
    if (m_outputState)
        src_delete(m_outputState);
    if (m_inputState)
        src_delete(m_inputState);
}

short SRConverter::floatToSample(float value)
{
    float scaled = value * 32767.0f;
    if (!(scaled == scaled)) // NaN
        return 0;
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    // Truncates toward zero: 0.5 scales to 16383.5 and gives 16383, while 2.0 has been clamped to
    // 32767 before this point.
    return static_cast<short>(std::trunc(scaled));
}

// A block goes in whole or not at all, so a frame is never split. When room is short, the return
// value is the free byte count, which is then smaller than the block.
int SRConverter::write(RingBuffer *ring, int channels, short *frames, int frameCount)
{
    const int bytes = frameCount * channels * 2;
    const int freeCount = ring->getWriteAvail();
    if (!frames || frameCount <= 0 || freeCount < bytes)
        return freeCount;
    return ring->write(reinterpret_cast<const unsigned char *>(frames), bytes);
}

int SRConverter::inputWrite(short *frames, int frameCount)
{
    return write(m_inputRing, m_inputChannels, frames, frameCount);
}

int SRConverter::outputWrite(short *frames, int frameCount)
{
    return write(m_outputRing, m_outputChannels, frames, frameCount);
}

// Converts bytes to whole frames at 2 bytes per sample: 512 bytes are 128 stereo frames or 256
// mono frames.
int SRConverter::inputFramesToRead() const
{
    return m_inputRing->getReadAvail() / m_inputChannels / 2;
}

int SRConverter::outputFramesToWrite() const
{
    return m_outputRing->getWriteAvail() / m_outputChannels / 2;
}

void SRConverter::read(SRC_STATE *state, RingBuffer *ring, int channels, float ratio,
                       short *destination, int frameCount)
{
    if (!destination || frameCount <= 0)
        return;
    // With fewer frames waiting than requested, the destination keeps what the caller had in it
    // and the ring is left alone.
    if (ring->getReadAvail() / channels / 2 < frameCount)
        return;
    // Keeps the result within the read buffer: 8192 floats hold at most 4096 stereo frames.
    if (frameCount * channels > kScratchFloats)
        return;
    if (ratio == 1.0f) {
        // Nothing to convert: the samples go through as they are. The resampler would hold back a
        // whole pull block and low-pass the signal for no gain.
        ring->read(reinterpret_cast<unsigned char *>(destination), frameCount * channels * 2);
        return;
    }
    // The ratio is output rate over input rate, so the number of frames taken from the ring
    // differs from the number requested. Blocks are pulled as needed, and input left over from one
    // call serves the next.
    const long produced = src_callback_read(state, static_cast<double>(ratio), frameCount, m_readBuffer);
    const long samples = std::max(0L, produced) * channels;
    for (long i = 0; i < samples; ++i)
        destination[i] = floatToSample(m_readBuffer[i]);
}

void SRConverter::inputRead(short *destination, int frameCount)
{
    read(m_inputState, m_inputRing, m_inputChannels, m_inputRatio, destination, frameCount);
}

void SRConverter::outputRead(short *destination, int frameCount)
{
    read(m_outputState, m_outputRing, m_outputChannels, m_outputRatio, destination, frameCount);
}

int SRConverter::outputLimit(int frameCount)
{
    const int frameBytes = m_outputChannels * 2;
    // For stereo, 1000 waiting bytes and a frameCount of 128 leave 1000 - 512 = 488 excess bytes,
    // so 122 frames of 4 bytes are dropped. A negative frameCount counts as 0 and drops every
    // whole frame.
    const int excess = m_outputRing->getReadAvail() - std::max(0, frameCount) * frameBytes;
    if (excess <= 0)
        return 0;
    // Oldest first, whole frames only, so the channels stay in place.
    return m_outputRing->discard(excess - excess % frameBytes) / frameBytes;
}

// Takes a full block of 128 frames or nothing: a shorter remainder stays in the ring until enough
// has arrived, and silence stands in for it meanwhile. The scratch buffer must outlive the call,
// because libsamplerate reads through the returned pointer afterwards.
long SRConverter::pull(RingBuffer *ring, int channels, float *scratch, float **data)
{
    // Sized for stereo; a mono side fills and converts only the first 128 samples.
    short block[kPullFrames * 2];
    const int bytes = channels * kPullFrames * 2;
    if (ring->getReadAvail() >= bytes)
        ring->read(reinterpret_cast<unsigned char *>(block), bytes);
    else
        std::memset(block, 0, sizeof block);
    // Never report the end of the input: a dry ring converts silence instead.
    for (int i = 0; i < kPullFrames * channels; ++i)
        scratch[i] = sampleToFloat(block[i]);
    *data = scratch;
    return kPullFrames;
}

// A free function because libsamplerate takes a plain C callback; the user data pointer leads back
// to the converter.
long srcInputCallback(void *userData, float **data)
{
    auto *converter = static_cast<SRConverter *>(userData);
    return SRConverter::pull(converter->m_inputRing, converter->m_inputChannels, inputTemporaryBuffer, data);
}

long srcOutputCallback(void *userData, float **data)
{
    auto *converter = static_cast<SRConverter *>(userData);
    return SRConverter::pull(converter->m_outputRing, converter->m_outputChannels, outputTemporaryBuffer, data);
}
