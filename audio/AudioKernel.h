#pragma once

#include "ItemFeed.h"
#include "VolumeMeterItem.h"

#include <QList>
#include <QObject>

#include <atomic>

class AudioPlayer;
class Participant;
class RecordingManager;
class SRConverter;
class SessionManager;
class SocketManager;

// Processes every block of the device stream, on the audio driver's thread: the local gain and
// meter, the rate converter around the session's fixed 48000 Hz stream, the recorder, the local
// monitor and, while a session is active, the session stage (the audio and video sockets, one
// audio datagram per block to every participant, and the mix of what they sent). Also the two
// device tests: the input passthrough with its meter and the 440 Hz output tone.
//
// Nothing on the block path allocates, logs or waits: the working buffers are fixed members, the
// session lock is only tried (a block that cannot have it skips the session stage and the next
// block catches up), and the meters are fed only when their locks are free.
class AudioKernel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int bufferSize READ bufferSize WRITE setBufferSize NOTIFY bufferSizeChanged)
    Q_PROPERTY(bool forceMono READ forceMono WRITE setForceMono NOTIFY forceMonoChanged)
    Q_PROPERTY(VolumeMeterItem *homeVolumeMeter READ homeVolumeMeter WRITE setHomeVolumeMeter NOTIFY homeVolumeMeterChanged)
    Q_PROPERTY(VolumeMeterItem *dialogVolumeMeter READ dialogVolumeMeter WRITE setDialogVolumeMeter NOTIFY dialogVolumeMeterChanged)
    Q_PROPERTY(AudioPlayer *audioPlayer READ audioPlayer CONSTANT)
    Q_PROPERTY(int inputChannelCount READ inputChannelCount NOTIFY inputChannelCountChanged)
    Q_PROPERTY(int sampleRate READ sampleRate NOTIFY sampleRateChanged)

public:
    // The session's stream rate, fixed on the wire.
    static constexpr int kSessionRate = 48000;
    // Largest device block handled; a larger one plays silence. Far above anything a driver grants
    // for the 128 frames asked.
    static constexpr unsigned int kMaxBlockFrames = 4096;
    // The converter's capacity in stereo frames (its 4096-byte rings).
    static constexpr int kConverterFrames = 1024;
    // Audio datagrams are received whole into this buffer (the largest UDP payload fits).
    static constexpr int kReceiveBufferSize = 65536;
    static constexpr int kVideoDatagramSize = 1500;

    explicit AudioKernel(QObject *parent = nullptr);
    ~AudioKernel() override;

    void setRecordingManager(RecordingManager *recordingManager);
    void setSessionManager(SessionManager *sessionManager);
    RecordingManager *recordingManager() const { return m_recordingManager; }
    SessionManager *sessionManager() const { return m_sessionManager; }

    void setSampleRate(int sampleRate);
    int sampleRate() const { return m_sampleRate; }
    int bufferSize() const { return static_cast<int>(m_bufferSize); }
    void setBufferSize(float bufferSize) { m_bufferSize = bufferSize; }
    bool forceMono() const { return m_forceMono; }
    void setForceMono(bool forceMono);
    int inputChannelCount() const { return m_inputChannelCount; }
    VolumeMeterItem *homeVolumeMeter() const { return m_homeVolumeMeter; }
    void setHomeVolumeMeter(VolumeMeterItem *meter);
    VolumeMeterItem *dialogVolumeMeter() const { return m_dialogMeter.get(); }
    // The lock the GUI thread holds while it swaps the dialog meter; the audio thread only tries it.
    QMutex &dialogMeterLock() const { return m_dialogMeter.lock(); }
    void setDialogVolumeMeter(VolumeMeterItem *meter);
    AudioPlayer *audioPlayer() const { return m_audioPlayer; }
    SRConverter *converter() const { return m_converter; }

    // --- Audio driver's thread ------------------------------------------------------------------
    // The normal path: output and input blocks (interleaved, input with inputChannels 0, 1 or 2),
    // n frames.
    void streaming(void *output, void *input, unsigned int frames, int inputChannels);
    // The input test: meters the input; the output is left alone.
    void passthroughInterleaved(void *input, unsigned int frames, int inputChannels);
    // The output test: a 440 Hz sine at a quarter of full scale on both channels (zero with mute).
    void toneInterleaved(bool mute, void *output, unsigned int frames);

    // Received audio datagrams dropped because their size was not a whole number of frames.
    qint64 droppedAudioDatagrams() const { return m_droppedAudioDatagrams.load(std::memory_order_relaxed); }
    // Blocks whose session stage was skipped because the GUI thread held the session lock.
    qint64 skippedSessionBlocks() const { return m_skippedSessionBlocks.load(std::memory_order_relaxed); }

    // The sample arithmetic, shared with the tests.
    // A gain stage: trunc(s * g) in single precision, saturated to 16 bits; NaN gives 0.
    static short applyGain(short sample, float gain);
    // Float to 16 bits: clamped in float first, then truncated; NaN gives 0.
    static short saturate(float value);
    // Sum kept to its low 16 bits (two's complement wrap-around), as the mix adds.
    static short wrapAdd(short a, short b);
    // trunc((a + b) / 2) without overflow.
    static short halfSum(short a, short b);
    // Channels sent to a peer: 2 for a stereo input and a peer that takes stereo, 1 for any other
    // input, 0 without input.
    static int channelsSent(int inputChannels, bool peerTakesStereo);
    // Adds m frames of one participant's block (stereo pairs or mono samples) to the stereo mix
    // by its route.
    static void mixInto(short *mix, const short *peer, int frames, bool stereo, int route);

signals:
    void bufferSizeChanged();
    void forceMonoChanged();
    void homeVolumeMeterChanged();
    void dialogVolumeMeterChanged();
    void inputChannelCountChanged();
    void sampleRateChanged();
    void gainChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

    // Where the session stage finds the session. By default the session manager; a test harness
    // may stand in while the session manager cannot be driven on its own.
    virtual bool sessionActive() const;
    virtual Participant *localParticipant() const;
    virtual QList<Participant *> remoteParticipants() const;
    virtual SocketManager *sessionSockets() const;

private:
    void sessionStage(unsigned int frames, int inputChannels);
    void pumpPass(const QList<Participant *> &participants, SocketManager *sockets,
                  unsigned int frames, int inputChannels, int &framesRead);
    void mix(const QList<Participant *> &participants, int framesRead, int blockFrames);
    static void feedMeter(Participant *participant, const short *samples, int frames, int channels);

    int m_sampleRate = 0;
    float m_bufferSize = 0.0f;
    bool m_forceMono = false;
    const int m_inputChannelCount = 1;
    VolumeMeterItem *m_homeVolumeMeter = nullptr;
    ItemFeed<VolumeMeterItem> m_dialogMeter;
    AudioPlayer *m_audioPlayer = nullptr;
    SRConverter *m_converter = nullptr;
    SessionManager *m_sessionManager = nullptr;
    RecordingManager *m_recordingManager = nullptr;
    double m_tonePhase = 0.0;
    // The local user's choices as last read under the session lock (audio thread only).
    bool m_hasSelf = false;
    float m_selfGain = 1.0f;
    bool m_selfMonitor = false;
    // Set in a block once a socket had nothing waiting (audio thread only).
    bool m_audioSocketEmpty = false;
    bool m_videoSocketEmpty = false;
    int m_timer = 0;

    std::atomic<qint64> m_droppedAudioDatagrams{0};
    std::atomic<qint64> m_skippedSessionBlocks{0};

    // Working buffers, fixed for the kernel's life.
    short m_stereoInput[kMaxBlockFrames * 2] = {};
    short m_testBuffer[kMaxBlockFrames * 2] = {};
    short m_convertedInput[kConverterFrames * 2] = {};
    short m_sendBuffer[kMaxBlockFrames * 2] = {};
    short m_peerBlock[kConverterFrames * 2] = {};
    short m_mixBuffer[kConverterFrames * 2] = {};
    alignas(8) char m_receiveBuffer[kReceiveBufferSize] = {};
};
