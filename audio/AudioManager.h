#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>

#include "AudioEngine.h"
class AudioKernel;
class Controller;
#include <QThread>
class SessionManager;

// The GUI thread's face of the audio engine: starts the engine thread, turns each device table
// into the usable input and output devices, selects a device and a channel of each (the saved
// choice when available, else a fallback), saves the choices, restarts the stream whenever a
// choice changes, and switches the device tests on and off.
class AudioManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int sampleRate READ sampleRate CONSTANT)
    Q_PROPERTY(int bufferSize READ bufferSize CONSTANT)
    Q_PROPERTY(QStringList inputDevices READ inputDevices NOTIFY inputDevicesChanged)
    Q_PROPERTY(QStringList outputDevices READ outputDevices NOTIFY outputDevicesChanged)
    Q_PROPERTY(QString inputDeviceName READ inputDeviceName WRITE setInputDeviceName NOTIFY inputDeviceNameChanged)
    Q_PROPERTY(QString outputDeviceName READ outputDeviceName WRITE setOutputDeviceName NOTIFY outputDeviceNameChanged)
    Q_PROPERTY(QStringList inputDeviceChannels READ inputDeviceChannels NOTIFY inputDeviceChannelsChanged)
    Q_PROPERTY(QStringList outputDeviceChannels READ outputDeviceChannels NOTIFY outputDeviceChannelsChanged)
    Q_PROPERTY(int inputChannel READ inputChannel WRITE setInputChannel NOTIFY inputChannelChanged)
    Q_PROPERTY(int outputChannel READ outputChannel WRITE setOutputChannel NOTIFY outputChannelChanged)

public:
    // Given the Controller as parent: takes its kernel and session manager, and starts the engine.
    explicit AudioManager(QObject *parent = nullptr);
    // The same with the pieces named directly (the Controller's are used when these are null).
    AudioManager(QObject *parent, AudioKernel *kernel, SessionManager *sessionManager);
    ~AudioManager() override;

    Controller *controller() const { return m_controller; }
    AudioKernel *kernel() const { return m_kernel; }
    SessionManager *sessionManager() const { return m_sessionManager; }
    AudioEngine *engine() const { return m_engine; }

    int sampleRate() const { return m_sampleRate; }
    int bufferSize() const { return m_bufferSize; }
    QStringList inputDevices() const { return m_inputDevices; }
    QStringList outputDevices() const { return m_outputDevices; }
    QString inputDeviceName() const { return m_inputDeviceName; }
    void setInputDeviceName(const QString &name);
    QString outputDeviceName() const { return m_outputDeviceName; }
    void setOutputDeviceName(const QString &name);
    QStringList inputDeviceChannels() const { return m_inputChannelLabels; }
    QStringList outputDeviceChannels() const { return m_outputChannelLabels; }
    int inputChannel() const { return m_inputChannel; }
    void setInputChannel(int channel);
    int outputChannel() const { return m_outputChannel; }
    void setOutputChannel(int channel);
    QJsonObject compatibleDevices() const { return m_compatibleDevices; }

    int inputChannelCount() const;
    // The first device channel of the selected input label ("12" and "11/12" give 11 and 10).
    int firstInputChannel() const;
    void restartAudio();
    // Asks the engine thread to quit and waits for it (the engine closes its stream as the thread
    // ends), but not for ever: an engine stuck in the audio library on a sound server that no
    // longer answers is detached and left to the process's end. True when the engine stopped;
    // then the kernel may go. The destructor calls it.
    bool shutDownEngine(int timeoutMs = kEngineStopTimeout);
    static constexpr int kEngineStopTimeout = 1500;

    QJsonObject inputDeviceWithName(const QString &name) const;
    QJsonObject outputDeviceWithName(const QString &name) const;
    QJsonObject defaultInputDevice() const;
    QJsonObject firstInputDevice() const;
    QJsonObject defaultOutputDevice() const;
    QJsonObject firstOutputDevice() const;

    static QStringList inputChannelLabels(int channels);
    static QStringList outputChannelLabels(int channels);

public slots:
    void selectInputDevice(const QString &name);
    void selectOutputDevice(const QString &name);
    void selectInputChannel(int channel);
    void selectOutputChannel(int channel);
    void startMonitoring(int mode);
    void stopMonitoring();
    void initializeAudio();
    void devicesChanged(const QJsonObject &devices);

signals:
    void inputDevicesChanged();
    void outputDevicesChanged();
    void inputDeviceNameChanged();
    void outputDeviceNameChanged();
    void inputDeviceChannelsChanged();
    void outputDeviceChannelsChanged();
    void inputChannelChanged();
    void outputChannelChanged();

private:
    QList<QJsonObject> compatibleInOrder() const;
    void log(const QString &line) const;

    const int m_sampleRate = 48000;
    const int m_bufferSize = 128;
    int m_inputChannel = 0;
    int m_outputChannel = 0;
    Controller *m_controller = nullptr;
    AudioKernel *m_kernel = nullptr;
    SessionManager *m_sessionManager = nullptr;
    QSettings m_settings;
    QStringList m_inputDevices;
    QStringList m_outputDevices;
    QStringList m_inputChannelLabels;
    QStringList m_outputChannelLabels;
    QString m_inputDeviceName;
    QString m_outputDeviceName;
    QJsonObject m_compatibleDevices;
    // What the stream was last opened with; a device table that leads to the same choice leaves
    // the running stream alone.
    struct StreamChoice {
        QString input;
        int firstInput = 0;
        int inputCount = 0;
        QString output;
        int firstOutput = 0;
        bool operator==(const StreamChoice &other) const
        {
            return input == other.input && firstInput == other.firstInput && inputCount == other.inputCount
                && output == other.output && firstOutput == other.firstOutput;
        }
    };
    StreamChoice currentChoice() const;
    StreamChoice m_requested;
    bool m_applyingTable = false;
    bool m_restartWanted = false;
    QPointer<AudioEngine> m_engine;
    QPointer<QThread> m_engineThread;
    bool m_engineLeftBehind = false;
};
