#include "AudioKernel.h"

#include "AudioPlayer.h"
#include "DatagramRouter.h"
#include "Participant.h"
#include "PeerEndpoint.h"
#include "RecordingManager.h"
#include "RingBuffer.h"
#include "SRConverter.h"
#include "SessionManager.h"
#include "SocketManager.h"

#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kToneFrequency = 440.0;
}

AudioKernel::AudioKernel(QObject *parent)
    : QObject(parent)
{
    m_audioPlayer = new AudioPlayer(this);
    m_timer = startTimer(30, Qt::CoarseTimer);
}

AudioKernel::~AudioKernel()
{
    delete m_converter;
    m_converter = nullptr;
    delete m_audioPlayer;
    m_audioPlayer = nullptr;
}

void AudioKernel::setRecordingManager(RecordingManager *recordingManager)
{
    m_recordingManager = recordingManager;
}

void AudioKernel::setSessionManager(SessionManager *sessionManager)
{
    m_sessionManager = sessionManager;
}

void AudioKernel::setSampleRate(int sampleRate)
{
    m_audioPlayer->setSampleRate(sampleRate);
    m_sampleRate = sampleRate;
    if (!m_converter)
        m_converter = new SRConverter(this, 2, 2);
    if (sampleRate > 0) {
        m_converter->setOutputRatio(float(sampleRate) / float(kSessionRate));
        m_converter->setInputRatio(float(kSessionRate) / float(sampleRate));
    }
    if (m_recordingManager)
        m_recordingManager->setSampleRate(sampleRate);
    emit sampleRateChanged();
}

void AudioKernel::setForceMono(bool forceMono)
{
    m_forceMono = forceMono;
    emit forceMonoChanged();
}

void AudioKernel::setHomeVolumeMeter(VolumeMeterItem *meter)
{
    if (meter == m_homeVolumeMeter)
        return;
    m_homeVolumeMeter = meter;
    emit homeVolumeMeterChanged();
}

void AudioKernel::setDialogVolumeMeter(VolumeMeterItem *meter)
{
    if (m_dialogMeter.set(meter))
        emit dialogVolumeMeterChanged();
}

void AudioKernel::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer)
        emit bufferSizeChanged();
    else
        QObject::timerEvent(event);
}

// --- Sample arithmetic ---------------------------------------------------------------------------

short AudioKernel::saturate(float value)
{
    if (std::isnan(value))
        return 0;
    value = std::clamp(value, -32768.0f, 32767.0f);
    return static_cast<short>(std::trunc(value));
}

short AudioKernel::applyGain(short sample, float gain)
{
    return saturate(static_cast<float>(sample) * gain);
}

short AudioKernel::wrapAdd(short a, short b)
{
    int sum = (int(a) + int(b)) & 0xFFFF;
    if (sum >= 0x8000)
        sum -= 0x10000;
    return static_cast<short>(sum);
}

short AudioKernel::halfSum(short a, short b)
{
    // In int the sum cannot overflow; integer division truncates toward zero.
    return static_cast<short>((int(a) + int(b)) / 2);
}

int AudioKernel::channelsSent(int inputChannels, bool peerTakesStereo)
{
    if (inputChannels <= 0)
        return 0;
    return inputChannels == 2 && peerTakesStereo ? 2 : 1;
}

void AudioKernel::mixInto(short *mix, const short *peer, int frames, bool stereo, int route)
{
    for (int k = 0; k < frames; ++k) {
        short *out = mix + 2 * k;
        if (stereo) {
            const short left = peer[2 * k];
            const short right = peer[2 * k + 1];
            switch (route) {
            case Participant::LeftAndRight:
                out[0] = wrapAdd(out[0], left);
                out[1] = wrapAdd(out[1], right);
                break;
            case Participant::Left:
                out[0] = wrapAdd(out[0], halfSum(left, right));
                break;
            case Participant::Right:
                out[1] = wrapAdd(out[1], halfSum(left, right));
                break;
            default:
                break;
            }
        } else {
            const short sample = peer[k];
            switch (route) {
            case Participant::LeftAndRight:
                out[0] = wrapAdd(out[0], sample);
                out[1] = wrapAdd(out[1], sample);
                break;
            case Participant::Left:
                out[0] = wrapAdd(out[0], sample);
                break;
            case Participant::Right:
                out[1] = wrapAdd(out[1], sample);
                break;
            default:
                break;
            }
        }
    }
}

// --- Session access ------------------------------------------------------------------------------

bool AudioKernel::sessionActive() const
{
    return m_sessionManager && m_sessionManager->activeSession();
}

Participant *AudioKernel::localParticipant() const
{
    return m_sessionManager ? m_sessionManager->self() : nullptr;
}

QList<Participant *> AudioKernel::remoteParticipants() const
{
    return m_sessionManager ? m_sessionManager->participants() : QList<Participant *>();
}

SocketManager *AudioKernel::sessionSockets() const
{
    return m_sessionManager ? m_sessionManager->socketManager() : nullptr;
}

void AudioKernel::feedMeter(Participant *participant, const short *samples, int frames, int channels)
{
    // The GUI thread holds this lock only to swap the reference; if it has it now, this block
    // simply goes unmetered.
    QMutex &lock = participant->meterLock();
    if (!lock.tryLock())
        return;
    if (VolumeMeterItem *meter = participant->volumeMeter())
        meter->process(samples, frames, channels);
    lock.unlock();
}

// --- Block operations ----------------------------------------------------------------------------

void AudioKernel::streaming(void *outputBlock, void *inputBlock, unsigned int frames, int inputChannels)
{
    auto *output = static_cast<short *>(outputBlock);
    auto *input = static_cast<short *>(inputBlock);
    if (!output || frames == 0)
        return;
    if (frames > kMaxBlockFrames) {
        std::memset(output, 0, size_t(frames) * 2 * sizeof(short));
        return;
    }
    const int ch = input ? std::clamp(inputChannels, 0, 2) : 0;
    const int n = static_cast<int>(frames);

    // The local participant, like the participant list, may only be read under the session lock:
    // the GUI thread releases it at sign-out under that lock. The lock is only tried; a block that
    // cannot have it keeps the local user's choices of the last block that could, leaves his meter
    // alone and skips the session stage (the converter keeps the input for the next block).
    const bool locked = SessionManager::sessionMutex.tryLock();
    Participant *self = nullptr;
    if (locked) {
        self = localParticipant();
        m_hasSelf = self != nullptr;
        if (self) {
            m_selfGain = self->muted() ? 0.0f : self->gain();
            m_selfMonitor = self->monitor();
        }
    }

    // Local gain.
    const float gain = m_hasSelf ? m_selfGain : 1.0f;
    if (ch > 0) {
        for (int i = 0; i < n * ch; ++i)
            input[i] = applyGain(input[i], gain);
    }

    // The input as a stereo block.
    if (ch == 2) {
        std::memcpy(m_stereoInput, input, size_t(n) * 2 * sizeof(short));
    } else if (ch == 1) {
        for (int k = 0; k < n; ++k)
            m_stereoInput[2 * k] = m_stereoInput[2 * k + 1] = input[k];
    } else {
        std::memset(m_stereoInput, 0, size_t(n) * 2 * sizeof(short));
    }

    // Local meter.
    if (self) {
        if (ch == 1)
            feedMeter(self, input, n, 1);
        else
            feedMeter(self, m_stereoInput, n, ch);
    }

    // Into the converter: this block's input. While a session is active its stage runs next, so
    // this block's input goes out to the peers and what they sent is mixed before the output is
    // read: the mix is heard in the block it was made in, not one block later.
    if (m_converter)
        m_converter->inputWrite(m_stereoInput, n);
    if (sessionActive()) {
        if (locked)
            sessionStage(frames, ch);
        else
            m_skippedSessionBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    if (locked)
        SessionManager::sessionMutex.unlock();

    // Out of the converter: the session mix. Anything beyond a block still waiting would only be
    // heard later, so it is given up.
    if (m_converter) {
        m_converter->outputRead(output, n);
        m_converter->outputLimit(n);
    }

    // Recording: the user's own input and what he hears, before the monitor is added.
    if (m_recordingManager)
        m_recordingManager->recordBlock(m_stereoInput, output, frames);

    // Monitor.
    if (m_hasSelf && m_selfMonitor && ch >= 1) {
        for (int k = 0; k < n; ++k) {
            const short left = ch == 2 ? input[2 * k] : input[k];
            const short right = ch == 2 ? input[2 * k + 1] : input[k];
            output[2 * k] = wrapAdd(output[2 * k], left);
            output[2 * k + 1] = wrapAdd(output[2 * k + 1], right);
        }
    }
}

void AudioKernel::sessionStage(unsigned int frames, int inputChannels)
{
    // Called with the session lock held.
    const QList<Participant *> participants = remoteParticipants();
    SocketManager *sockets = sessionSockets();
    int framesRead = 0;
    // A socket found empty is not asked again in this block: each ask is a system call, and 128
    // passes would otherwise make 256 of them per block for nothing. What arrives meanwhile is
    // read by the next block.
    m_audioSocketEmpty = m_videoSocketEmpty = false;
    for (unsigned int pass = 0; pass < frames; ++pass)
        pumpPass(participants, sockets, frames, inputChannels, framesRead);
    mix(participants, framesRead, int(frames));
}

void AudioKernel::pumpPass(const QList<Participant *> &participants, SocketManager *sockets,
                           unsigned int frames, int inputChannels, int &framesRead)
{
    // Video datagram: at most one per pass, at most 1500 bytes.
    if (sockets && !m_videoSocketEmpty) {
        PeerEndpoint sender;
        const int length = sockets->receive(SocketManager::Video, m_receiveBuffer,
                                            kVideoDatagramSize, &sender);
        m_videoSocketEmpty = length < 0;
        if (length >= 0)
            DatagramRouter::receiveVideo(participants, sender, m_receiveBuffer, length);
    }

    // Audio datagram: at most one per pass, read whole.
    if (sockets && !m_audioSocketEmpty) {
        PeerEndpoint sender;
        const int length = sockets->receive(SocketManager::Audio, m_receiveBuffer,
                                            kReceiveBufferSize, &sender);
        m_audioSocketEmpty = length < 0;
        if (length >= 0) {
            bool stored = true;
            if (DatagramRouter::receiveAudio(participants, sender, m_receiveBuffer, length, &stored) && !stored)
                m_droppedAudioDatagrams.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Outbound audio. A block after a skipped stage finds several blocks' worth in the converter:
    // every whole datagram the ring then holds goes out now, since whatever stayed behind would be
    // delay for the rest of the session.
    if (!m_converter)
        return;
    const int count = std::min(m_converter->inputFramesToRead(), kConverterFrames);
    if (count <= 0)
        return;
    m_converter->inputRead(m_convertedInput, count);
    framesRead += count;

    for (Participant *participant : participants) {
        if (!participant)
            continue;
        const int channels = channelsSent(inputChannels, participant->capability(Participant::StereoAudio));
        if (channels == 2) {
            std::memcpy(m_sendBuffer, m_convertedInput, size_t(count) * 2 * sizeof(short));
        } else if (channels == 1) {
            for (int k = 0; k < count; ++k)
                m_sendBuffer[k] = m_convertedInput[2 * k];
        }
        RingBuffer *outbound = participant->audioOutboundBuffer();
        if (participant->connected() && channels > 0)
            outbound->write(reinterpret_cast<const unsigned char *>(m_sendBuffer), count * 2 * channels);

        // Without input channels the datagram is empty, and one goes out per pass that read input.
        const int datagramBytes = int(frames) * 2 * channels;
        if (datagramBytes == 0)
            participant->audioSend(reinterpret_cast<const char *>(m_sendBuffer), 0);
        while (datagramBytes > 0 && outbound->getReadAvail() >= datagramBytes) {
            outbound->read(reinterpret_cast<unsigned char *>(m_sendBuffer), datagramBytes);
            participant->audioSend(reinterpret_cast<const char *>(m_sendBuffer), datagramBytes);
        }
    }
}

void AudioKernel::mix(const QList<Participant *> &participants, int framesRead, int blockFrames)
{
    if (!m_converter || framesRead <= 0)
        return;
    const int room = m_converter->outputFramesToWrite();
    if (room <= 0)
        return;
    int m = std::min({framesRead, room, kConverterFrames});
    // At the device's own rate a block plays exactly what one block mixes. More input than a block
    // (a block whose stage was skipped) is still sent, but mixing it too would only leave a block
    // waiting on the output side for good; the peers' rings give up their extra gently instead.
    if (m_converter->outputRatio() == 1.0f)
        m = std::min(m, blockFrames);
    std::memset(m_mixBuffer, 0, size_t(m) * 2 * sizeof(short));

    for (Participant *participant : participants) {
        if (!participant)
            continue;
        const bool stereo = participant->stereo();
        const int channels = stereo ? 2 : 1;
        std::memset(m_peerBlock, 0, size_t(m) * 2 * size_t(channels));
        if (!participant->inboundPlayout().read(participant->audioInboundBuffer(), m_peerBlock, m, channels))
            continue;
        const float gain = participant->muted() ? 0.0f : participant->gain();
        for (int i = 0; i < m * channels; ++i)
            m_peerBlock[i] = applyGain(m_peerBlock[i], gain);
        feedMeter(participant, m_peerBlock, m, channels);
        mixInto(m_mixBuffer, m_peerBlock, m, stereo, participant->route());
    }

    m_converter->outputWrite(m_mixBuffer, m);
}

void AudioKernel::passthroughInterleaved(void *inputBlock, unsigned int frames, int inputChannels)
{
    auto *input = static_cast<short *>(inputBlock);
    const int ch = input ? std::clamp(inputChannels, 0, 2) : 0;
    if (ch == 0 || frames == 0 || frames > kMaxBlockFrames)
        return;
    const int n = static_cast<int>(frames);
    std::memcpy(m_testBuffer, input, size_t(n) * size_t(ch) * sizeof(short));
    // Only tried: a block that finds the GUI thread swapping the meter goes unmetered.
    m_dialogMeter.tryFeed([&](VolumeMeterItem *meter) { meter->process(m_testBuffer, n, ch); });
}

void AudioKernel::toneInterleaved(bool mute, void *outputBlock, unsigned int frames)
{
    auto *output = static_cast<short *>(outputBlock);
    if (!output || frames == 0)
        return;
    const int n = static_cast<int>(std::min(frames, kMaxBlockFrames));
    const double rate = m_sampleRate > 0 ? m_sampleRate : kSessionRate;
    const double step = kTwoPi * kToneFrequency / rate;
    for (int k = 0; k < n; ++k) {
        m_tonePhase += step;
        float value = static_cast<float>(std::sin(m_tonePhase) * 0.25);
        if (!mute)
            value *= 32767.0f;
        const short sample = saturate(value);
        output[2 * k] = output[2 * k + 1] = sample;
    }
    m_dialogMeter.tryFeed([&](VolumeMeterItem *meter) { meter->process(output, n, 2); });
}
