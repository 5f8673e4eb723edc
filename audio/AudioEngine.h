#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "JackDeviceList.h"

#include <rtaudio/RtAudio.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class AudioKernel;
class AudioManager;
class SessionManager;

// Owns the audio I/O library's object and the one device stream. Lives on a thread of its own:
// scans the devices every 3000 ms and publishes the device table when it changes, and opens and
// closes the stream when the audio manager asks (queued calls). The stream's callback runs on the
// audio driver's thread and hands every block to the kernel according to the engine mode.
class AudioEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)

public:
    enum Mode { Streaming = 0, Passthrough = 1, Tone = 2, Silence = 3 };
    Q_ENUM(Mode)

    static constexpr int kScanInterval = 3000;
    // The name our own stream carries on sound servers that show clients as devices (JACK). That
    // client is left out of the device table: offering our own ports as a device would loop.
    static const char *const kStreamName;

    AudioEngine(QObject *parent, int sampleRate, int bufferSize);
    ~AudioEngine() override;

    // Takes the kernel and the session manager from the audio manager. Call before the engine is
    // moved to its thread.
    void setAudioManager(AudioManager *audioManager);
    AudioManager *audioManager() const { return m_audioManager; }
    // The same pieces without a manager (used by the manager and by tests).
    void setAudioKernel(AudioKernel *kernel) { m_kernel = kernel; }
    void setSessionManager(SessionManager *sessionManager) { m_sessionManager = sessionManager; }

    // The scan period (3000 ms); 0 stops the timed scans, leaving probe() to the caller (tests
    // that must know when the devices are looked at). Engine thread.
    void setScanInterval(int milliseconds);

    // 0 (Streaming) while a session is active, else the stored mode.
    int mode() const;
    // Any thread; the callback picks the new mode up at its next block.
    void setMode(int mode);

    int indexOfDeviceWithName(const QString &name) const;
    QJsonObject devices() const { return m_devices; }
    unsigned int bufferSize() const { return m_bufferSize; }
    int inputChannelCount() const { return m_inputChannelCount.load(std::memory_order_relaxed); }
    bool isStreamOpen() const;
    // Whether the last start succeeded, no stop came since and the audio system has not taken the
    // stream away (server gone, device unplugged); any thread may ask.
    bool streamRunning() const { return m_running.load(std::memory_order_acquire); }
    // Whether the audio system took away the stream last asked for; it is opened again, as it was
    // asked, at the first scan that lists its devices again.
    bool streamLost() const { return m_lost; }
    // The callback stops touching the kernel and everything behind it: for an engine left behind,
    // stuck in the library, when the application must end without it. Any thread.
    void detach() { m_detached.store(true, std::memory_order_release); }

    // The table's device name for a library name: the text between the first and the second
    // ":", or the whole name when it has no ":".
    static QString deviceName(const std::string &libraryName);
    static bool isOwnClient(const QString &libraryName);

    // Audio driver's thread: one block, n frames.
    void processBlock(short *output, short *input, unsigned int frames);

public slots:
    void start();
    void probe();
    void startStream(const QString &inputDeviceName, int firstInputChannel, int inputChannelCount,
                     const QString &outputDeviceName, int firstOutputChannel, int outputChannelCount);
    void stopStream();

signals:
    void devicesChanged(const QJsonObject &devices);
    void audioKernelChanged();
    void modeChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

    // The library's own answers, one question each (on JACK asked through our device client).
    // Virtual so that a test can play a server that now and then refuses a client.
    virtual unsigned int libraryDeviceCount() const;
    virtual RtAudio::DeviceInfo libraryDeviceInfo(unsigned int index) const;

private:
    enum class Description { Described, Undescribable, Unanswered };
    struct StreamRequest
    {
        QString inputDeviceName;
        int firstInputChannel = 0;
        int inputChannelCount = 0;
        QString outputDeviceName;
        int firstOutputChannel = 0;
        int outputChannelCount = 2;
    };

    bool sessionActive() const;
    // Notices a stream that the audio system closed or stopped behind our back.
    void noticeLostStream();
    // Whether the JACK server of the open stream went away (the library then closes the stream
    // on a thread of its own).
    bool streamServerGone();
    void leaveLibraryBehind();
    // Closes a stream lost with its JACK server, and the device client of that server, once that
    // is safe; false while it is not yet. startAgain makes a new library instance after.
    bool closeLostStream(bool startAgain);
    // Opens a lost stream again once the table lists its devices.
    void resumeLostStream(const QJsonObject &table);
    bool onJack() const;
    Description describe(unsigned int index, RtAudio::DeviceInfo *info) const;
    unsigned int deviceCount() const;
    // As indexOfDeviceWithName; *unanswered tells whether the server left a question unanswered.
    int indexOfDevice(const QString &name, bool *unanswered) const;

    int m_scanTimer = 0;
    int m_scanInterval = kScanInterval;
    std::atomic<int> m_mode{Silence};
    std::atomic<bool> m_running{false};
    const int m_sampleRate;
    unsigned int m_bufferSize;
    std::atomic<int> m_inputChannelCount{0};
    std::atomic<int> m_outputChannelCount{2};
    AudioManager *m_audioManager = nullptr;
    AudioKernel *m_kernel = nullptr;
    SessionManager *m_sessionManager = nullptr;
    std::unique_ptr<RtAudio> m_audio;
    // Off JACK the library's questions about devices go to an instance of their own, without a
    // stream: the library answers a question about a device that is gone by stopping the stream of
    // the instance it was asked on.
    std::unique_ptr<RtAudio> m_scanner;
    // On JACK the questions go to a client of our own that stays open instead.
    std::unique_ptr<JackDeviceList> m_jackDevices;
    QJsonObject m_devices;
    // An open that failed because the server did not answer, to be made again at the next scan.
    std::optional<StreamRequest> m_reopen;
    // The stream the manager asked for last, while it stands (a stop withdraws it).
    std::optional<StreamRequest> m_wanted;
    bool m_lost = false;
    int m_resumeAttempts = 0;
    // The device client's count of lost servers when the stream opened: a loss since means the
    // stream's server went too, whatever the library still says about the stream.
    unsigned int m_lossesAtOpen = 0;
    // The same for the stream's own client.
    unsigned int m_streamLossesAtOpen = 0;
    // A stream lost with its server, still to be closed, and since when.
    bool m_closePending = false;
    QElapsedTimer m_lostClock;
    static constexpr qint64 kLostStreamSettleMs = 500;
    static constexpr qint64 kLostStreamReportMs = 5000;
    std::atomic<bool> m_detached{false};
};
