#pragma once

#include <QObject>

#include <samplerate.h>

class RingBuffer;

// The pair of streaming rate converters between the device's stream and the session's fixed
// 48000 Hz stream: the input side turns device input into 48000 Hz frames for the network, the
// output side turns the 48000 Hz mix back into the device rate. Each side pulls 128-frame blocks
// out of its own ring; at a ratio of exactly 1 a side passes its samples through untouched, with
// no delay. Used on the audio thread only; nothing here allocates after construction.
class SRConverter : public QObject
{
    Q_OBJECT

public:
    SRConverter(QObject *parent, int inputChannels, int outputChannels);
    ~SRConverter() override;

    void setInputRatio(float ratio) { m_inputRatio = ratio; }
    void setOutputRatio(float ratio) { m_outputRatio = ratio; }
    float inputRatio() const { return m_inputRatio; }
    float outputRatio() const { return m_outputRatio; }

    int inputWrite(short *frames, int frameCount);
    int inputFramesToRead() const;
    void inputRead(short *destination, int frameCount);

    int outputWrite(short *frames, int frameCount);
    int outputFramesToWrite() const;
    void outputRead(short *destination, int frameCount);
    // Gives up the oldest frames of the output side beyond frameCount; returns how many. Whatever
    // waits there is heard that much later, so the kernel keeps it to at most one block.
    int outputLimit(int frameCount);

    RingBuffer *inputRing() const { return m_inputRing; }
    RingBuffer *outputRing() const { return m_outputRing; }

    // The float-to-sample step of a read: clamped in float before truncation, so values outside
    // the range and NaN never reach an undefined conversion.
    static short floatToSample(float value);
    static float sampleToFloat(short sample) { return static_cast<float>(sample) / 32767.0f; }

    static constexpr int kPullFrames = 128;
    static constexpr int kScratchFloats = 8192;

private:
    friend long srcInputCallback(void *userData, float **data);
    friend long srcOutputCallback(void *userData, float **data);

    static int write(RingBuffer *ring, int channels, short *frames, int frameCount);
    void read(SRC_STATE *state, RingBuffer *ring, int channels, float ratio, short *destination,
              int frameCount);
    static long pull(RingBuffer *ring, int channels, float *scratch, float **data);

    float m_inputRatio = 1.0f;
    float m_outputRatio = 1.0f;
    int m_inputChannels;
    int m_outputChannels;
    SRC_STATE *m_outputState = nullptr;
    SRC_STATE *m_inputState = nullptr;
    RingBuffer *m_outputRing = nullptr;
    RingBuffer *m_inputRing = nullptr;
    float m_readBuffer[kScratchFloats];
};

long srcInputCallback(void *userData, float **data);
long srcOutputCallback(void *userData, float **data);
