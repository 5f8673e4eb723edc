/*
 * Runs the audio engine on a time-critical thread of its own and decides which devices and
 * channels its stream uses. The engine reports device tables through a queued signal; each is
 * filtered to the devices that support the sample rate, then the saved selections are applied or
 * replaced by fallbacks. Device and channel selections end in one place that queues a stop and a
 * start to the engine, so the stream is changed from the engine's thread. Labels tie the parts
 * together: a saved channel number is an index into the label list of the selected device, so
 * labels must be rebuilt before a channel is selected.
 */
#include "AudioManager.h"

#include "AudioEngine.h"
#include "AudioKernel.h"
#include "Controller.h"
#include "Logger.h"
#include "SessionManager.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QThread>

namespace {
const QString kInputDeviceKey = QStringLiteral("audioManager/inputDeviceName");
const QString kOutputDeviceKey = QStringLiteral("audioManager/outputDeviceName");
const QString kInputChannelKey = QStringLiteral("audioManager/inputChannel");
const QString kOutputChannelKey = QStringLiteral("audioManager/outputChannel");

// A missing key, or a value that is not a whole number, reads as 0, so a device without a channel
// count is treated as having no channels.
int intOf(const QJsonObject &device, const char *key)
{
    return device.value(QLatin1String(key)).toInt();
}
bool boolOf(const QJsonObject &device, const char *key)
{
    return device.value(QLatin1String(key)).toBool();
}
QString nameOf(const QJsonObject &device)
{
    return device.value(QLatin1String("name")).toString();
}
} // namespace

AudioManager::AudioManager(QObject *parent)
    : AudioManager(parent, nullptr, nullptr)
{
}

AudioManager::AudioManager(QObject *parent, AudioKernel *kernel, SessionManager *sessionManager)
    : QObject(parent)
    , m_controller(qobject_cast<Controller *>(parent))
    , m_kernel(kernel)
    , m_sessionManager(sessionManager)
{
    // Arguments that were passed in win; the parent controller only fills the gaps. Without either
    // source the kernel stays null.
    if (m_controller) {
        if (!m_kernel)
            m_kernel = m_controller->kernel();
        if (!m_sessionManager)
            m_sessionManager = m_controller->sessionManager();
    }
    // Comes last because it hands the sample rate to the kernel chosen above.
    initializeAudio();
}

AudioManager::~AudioManager()
{
    shutDownEngine();
}

// Returns true when the engine has ended or there was none to end, and false once an engine had to
// be left running, on later calls too.
bool AudioManager::shutDownEngine(int timeoutMs)
{
    // The engine closes its stream as its thread ends; the kernel must outlive that.
    QThread *thread = m_engineThread.data();
    if (!thread)
        return !m_engineLeftBehind;
    // quit() only ends the thread's event loop after the call it is busy with returns, hence the
    // bounded wait that follows.
    thread->quit();
    if (!thread->wait(QDeadlineTimer(timeoutMs))) {
        // Closing a stream asks the sound server, and libjack waits without end for a server
        // that is frozen (SIGSTOP) or died mid-answer. Quitting must not wait with it: the engine
        // stops touching the kernel, and it and its thread are left running, never deleted (a
        // running QThread may not be), until the process ends.
        if (AudioEngine *engine = m_engine.data())
            engine->detach();
        const QString line = QStringLiteral("AudioManager - The audio engine did not stop within %1 ms; it is left behind").arg(timeoutMs);
        log(line);
        qWarning("%s", qPrintable(line));
        // With both pointers cleared, later restarts and monitoring calls find no engine and do
        // nothing, and a second shutdown does not wait again.
        m_engine = nullptr;
        m_engineThread = nullptr;
        m_engineLeftBehind = true;
        return false;
    }
    // The engine went with the thread's last deferred deletions; make sure of it.
    delete m_engine.data();
    // The thread object's own deferred deletion would need this thread's event loop, which may not
    // run again at exit. Deleting it here also discards that pending event.
    delete thread;
    return true;
}

void AudioManager::log(const QString &line) const
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(line);
}

void AudioManager::initializeAudio()
{
    // Set before the engine's thread starts, so the kernel has its rate before this engine can
    // open a stream.
    if (m_kernel)
        m_kernel->setSampleRate(m_sampleRate);

    // An earlier thread is only asked to end here; the finished connections made for it delete it
    // and its engine.
    if (QThread *old = m_engineThread.data())
        old->quit();

    auto *thread = new QThread;
    // Created without a parent because Qt refuses to move an object that has one to another
    // thread.
    auto *engine = new AudioEngine(nullptr, m_sampleRate, m_bufferSize);
    engine->setAudioManager(this);
    engine->moveToThread(thread);
    // Queued, so the device lists are rebuilt on this object's thread and need no lock.
    connect(engine, &AudioEngine::devicesChanged, this, &AudioManager::devicesChanged, Qt::QueuedConnection);
    connect(thread, &QThread::started, engine, &AudioEngine::start);
    // A finishing QThread still handles deferred deletions after this signal, so the engine is
    // destroyed on its own thread.
    connect(thread, &QThread::finished, engine, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_engine = engine;
    m_engineThread = thread;
    thread->start(QThread::TimeCriticalPriority);
}

// Sets the search order of the lookups below, so "first" means first by key text: of two matching
// devices with keys "2" and "10", the one with "10" is found.
QList<QJsonObject> AudioManager::compatibleInOrder() const
{
    // QJsonObject keeps its keys sorted as text: "0", "1", "10", "2", ...
    QList<QJsonObject> devices;
    for (auto it = m_compatibleDevices.constBegin(); it != m_compatibleDevices.constEnd(); ++it)
        devices.append(it.value().toObject());
    return devices;
}

void AudioManager::devicesChanged(const QJsonObject &devices)
{
    m_compatibleDevices = QJsonObject();
    m_inputDevices.clear();
    m_outputDevices.clear();
    m_inputChannelLabels.clear();
    m_outputChannelLabels.clear();

    for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
        const QJsonObject device = it.value().toObject();
        const QString name = nameOf(device);
        log(QStringLiteral("AudioManager - Probing: %1 [%2]").arg(name, it.key()));

        const QJsonArray rates = device.value(QLatin1String("sampleRates")).toArray();
        bool has48k = false;
        QStringList rateTexts;
        for (const QJsonValue &rate : rates) {
            // The match is against m_sampleRate, whatever its value, and it is exact: a nearby
            // rate does not count.
            if (rate.toDouble() == m_sampleRate)
                has48k = true;
            rateTexts.append(QString::number(rate.toDouble(), 'g', 15));
        }
        if (boolOf(device, "probed") && has48k) {
            if (intOf(device, "inputChannels") > 0)
                m_inputDevices.append(name);
            // Playback needs a stereo pair. A device with one output and no inputs still enters
            // the compatible table but is offered in neither list.
            if (intOf(device, "outputChannels") >= 2)
                m_outputDevices.append(name);
            m_compatibleDevices.insert(it.key(), device);
            log(QStringLiteral("AudioManager - %1 is compatible - input channels: %2 output channels: %3 supported sample rates: %4")
                    .arg(name)
                    .arg(intOf(device, "inputChannels"))
                    .arg(intOf(device, "outputChannels"))
                    .arg(rateTexts.join(QStringLiteral(" / "))));
        } else {
            log(QStringLiteral("AudioManager - %1 is incompatible").arg(name));
        }
    }
    log(QString());

    // When no device is compatible, the lists stay empty, but the selected names, the saved
    // settings and any running stream are left as they were.
    if (!m_compatibleDevices.isEmpty()) {
        // A new table comes whenever any client of the audio system comes or goes. Its selections
        // restart the stream once at most, and not at all when they lead to the stream already
        // running: a restart interrupts the session and, on JACK, reconnects the ports to the
        // defaults.
        m_applyingTable = true;
        // Each of the two selections asks for a restart twice, once for its channel and once for
        // itself. While the table is applied, these four requests only set this flag.
        m_restartWanted = false;
        selectInputDevice(m_settings.value(kInputDeviceKey, QString()).toString());
        selectOutputDevice(m_settings.value(kOutputDeviceKey, QString()).toString());
        m_applyingTable = false;
        AudioEngine *engine = m_engine.data();
        // The same choice still needs a restart if the stream is not running, since m_requested
        // records what was asked for, not what was opened.
        if (m_restartWanted && !(engine && engine->streamRunning() && currentChoice() == m_requested))
            restartAudio();
    }

    emit inputDevicesChanged();
    emit outputDevicesChanged();
    emit inputDeviceChannelsChanged();
    emit outputDeviceChannelsChanged();
}

// When several devices share the name, the first in key order that is marked as an input is
// returned; an empty object means none was found.
QJsonObject AudioManager::inputDeviceWithName(const QString &name) const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (nameOf(device) == name && boolOf(device, "isInput"))
            return device;
    }
    return QJsonObject();
}

QJsonObject AudioManager::outputDeviceWithName(const QString &name) const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (nameOf(device) == name && boolOf(device, "isOutput"))
            return device;
    }
    return QJsonObject();
}

QJsonObject AudioManager::defaultInputDevice() const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (intOf(device, "inputChannels") > 0 && boolOf(device, "isDefaultInput"))
            return device;
    }
    return QJsonObject();
}

QJsonObject AudioManager::firstInputDevice() const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (intOf(device, "inputChannels") > 0)
            return device;
    }
    return QJsonObject();
}

QJsonObject AudioManager::defaultOutputDevice() const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (intOf(device, "outputChannels") >= 2 && boolOf(device, "isDefaultOutput"))
            return device;
    }
    return QJsonObject();
}

QJsonObject AudioManager::firstOutputDevice() const
{
    for (const QJsonObject &device : compatibleInOrder()) {
        if (intOf(device, "outputChannels") >= 2)
            return device;
    }
    return QJsonObject();
}

// Single channels come first, then pairs: 4 channels give 1, 2, 3, 4, 1/2, 3/4, so index 4 is the
// pair 1/2. Saved channel numbers are indexes into this order, so changing it changes their
// meaning.
QStringList AudioManager::inputChannelLabels(int channels)
{
    QStringList labels;
    for (int i = 1; i <= channels; ++i)
        labels.append(QString::number(i));
    for (int i = 1; i + 1 <= channels; i += 2)
        labels.append(QStringLiteral("%1/%2").arg(i).arg(i + 1));
    return labels;
}

// Pairs only, and an odd last channel is dropped: 5 channels give 1/2 and 3/4. Index i therefore
// starts at zero-based device channel 2 * i.
QStringList AudioManager::outputChannelLabels(int channels)
{
    QStringList labels;
    for (int i = 1; i + 1 <= channels; i += 2)
        labels.append(QStringLiteral("%1/%2").arg(i).arg(i + 1));
    return labels;
}

void AudioManager::selectInputDevice(const QString &name)
{
    log(QStringLiteral("AudioManager - Selecting %1 as input device...").arg(name));
    QJsonObject device;
    if (m_inputDevices.contains(name)) {
        device = inputDeviceWithName(name);
        log(QStringLiteral("AudioManager - %1 set as input device").arg(nameOf(device)));
    } else {
        // The system default is preferred, then the first device with inputs. If neither exists
        // the object is empty, and so are the name and labels derived from it.
        device = defaultInputDevice();
        if (device.isEmpty() && !m_compatibleDevices.isEmpty())
            device = firstInputDevice();
        log(QStringLiteral("AudioManager - '%1' is not available, falling back to default input '%2'")
                .arg(name, nameOf(device)));
    }
    // A fallback's name is saved as well, so it replaces the earlier choice in the settings.
    setInputDeviceName(nameOf(device));
    m_inputChannelLabels = inputChannelLabels(intOf(device, "inputChannels"));
    emit inputDeviceChannelsChanged();
    // Must follow the new labels, because the saved number is checked against their count.
    selectInputChannel(m_settings.value(kInputChannelKey, 0).toInt());
    restartAudio();
}

void AudioManager::selectOutputDevice(const QString &name)
{
    log(QStringLiteral("AudioManager - Selecting %1 as output device...").arg(name));
    QJsonObject device;
    if (m_outputDevices.contains(name)) {
        device = outputDeviceWithName(name);
        log(QStringLiteral("AudioManager - %1 set as output device").arg(nameOf(device)));
    } else {
        device = defaultOutputDevice();
        if (device.isEmpty() && !m_compatibleDevices.isEmpty())
            device = firstOutputDevice();
        log(QStringLiteral("AudioManager - '%1' is not available, falling back to default output '%2'")
                .arg(name, nameOf(device)));
    }
    setOutputDeviceName(nameOf(device));
    m_outputChannelLabels = outputChannelLabels(intOf(device, "outputChannels"));
    emit outputDeviceChannelsChanged();
    selectOutputChannel(m_settings.value(kOutputChannelKey, 0).toInt());
    restartAudio();
}

void AudioManager::selectInputChannel(int channel)
{
    // With no labels every number is out of range, so channel 0 is stored even when the device has
    // no channels.
    if (channel < 0 || channel >= m_inputChannelLabels.size()) {
        log(QStringLiteral("AudioManager - Input channel is not available. Falling back to channel 0"));
        channel = 0;
    }
    setInputChannel(channel);
    restartAudio();
}

void AudioManager::selectOutputChannel(int channel)
{
    if (channel < 0 || channel >= m_outputChannelLabels.size()) {
        log(QStringLiteral("AudioManager - Output channel is not available. Falling back to channel 0"));
        channel = 0;
    }
    setOutputChannel(channel);
    restartAudio();
}

void AudioManager::setInputDeviceName(const QString &name)
{
    if (name == m_inputDeviceName)
        return;
    log(QStringLiteral("AudioManager - Selected input device %1").arg(name));
    m_inputDeviceName = name;
    m_settings.setValue(kInputDeviceKey, name);
    // Writes the setting out at once instead of leaving it to a later event loop pass.
    m_settings.sync();
    emit inputDeviceNameChanged();
}

void AudioManager::setOutputDeviceName(const QString &name)
{
    if (name == m_outputDeviceName)
        return;
    log(QStringLiteral("AudioManager - Selected output device %1").arg(name));
    m_outputDeviceName = name;
    m_settings.setValue(kOutputDeviceKey, name);
    m_settings.sync();
    emit outputDeviceNameChanged();
}

// Unlike the device name, the channel is announced even when the number is unchanged, since the
// same index can stand for other channels on a new device.
void AudioManager::setInputChannel(int channel)
{
    m_inputChannel = channel;
    m_settings.setValue(kInputChannelKey, channel);
    m_settings.sync();
    emit inputChannelChanged();
}

void AudioManager::setOutputChannel(int channel)
{
    m_outputChannel = channel;
    m_settings.setValue(kOutputChannelKey, channel);
    m_settings.sync();
    emit outputChannelChanged();
}

// Read from the label's form: "3/4" splits into two parts and gives 2, "3" gives 1. Without labels
// it is 0.
int AudioManager::inputChannelCount() const
{
    if (m_inputChannelLabels.isEmpty())
        return 0;
    const QString label = m_inputChannelLabels.value(m_inputChannel);
    return label.split(QLatin1Char('/')).size() == 2 ? 2 : 1;
}

int AudioManager::firstInputChannel() const
{
    if (m_inputChannel < 0 || m_inputChannel >= m_inputChannelLabels.size())
        return 0;
    const QString label = m_inputChannelLabels.at(m_inputChannel);
    // Labels count from 1 and the stream from 0: both "3" and "3/4" give 2.
    return qMax(0, label.section(QLatin1Char('/'), 0, 0).toInt() - 1);
}

AudioManager::StreamChoice AudioManager::currentChoice() const
{
    // Output pair index 1, labelled "3/4", becomes first channel 2.
    return StreamChoice{m_inputDeviceName, firstInputChannel(), inputChannelCount(), m_outputDeviceName,
                        m_outputChannel * 2};
}

void AudioManager::restartAudio()
{
    if (m_applyingTable) {
        m_restartWanted = true;
        return;
    }
    AudioEngine *engine = m_engine.data();
    if (!engine)
        return;
    m_requested = currentChoice();
    const QString inputName = m_requested.input;
    const int firstInput = m_requested.firstInput;
    const int inputCount = m_requested.inputCount;
    const QString outputName = m_requested.output;
    const int firstOutput = m_requested.firstOutput;
    // Both calls are queued to the same object, so the stop runs before the start, and this thread
    // does not wait for either.
    QMetaObject::invokeMethod(engine, &AudioEngine::stopStream, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        engine,
        [engine, inputName, firstInput, inputCount, outputName, firstOutput] {
            // Works on the values copied when the restart was asked for, so a later selection
            // cannot alter a start already queued. Output is always opened with 2 channels.
            engine->startStream(inputName, firstInput, inputCount, outputName, firstOutput, 2);
        },
        Qt::QueuedConnection);
}

void AudioManager::startMonitoring(int mode)
{
    // Called directly, so setMode runs on the caller's thread rather than through the engine's
    // event queue.
    if (AudioEngine *engine = m_engine.data())
        engine->setMode(mode);
}

void AudioManager::stopMonitoring()
{
    if (AudioEngine *engine = m_engine.data())
        engine->setMode(AudioEngine::Silence);
}
