#include "AudioEngine.h"

#include "AudioKernel.h"
#include "AudioManager.h"
#include "AudioPlayer.h"
#include "JackShutdownWatch.h"
#include "Logger.h"
#include "SessionManager.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>
#include <QTimerEvent>

#include <cstdio>
#include <cstring>

#include <pthread.h>

const char *const AudioEngine::kStreamName = "Tallowmere";

namespace {

void log(const QString &line)
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(line);
}

int audioCallback(void *outputBuffer, void *inputBuffer, unsigned int frames, double,
                  RtAudioStreamStatus, void *userData)
{
    // libjack ends a client's thread by cancelling it asynchronously, at whatever instruction it
    // is on. That happens when the server has dropped the client (one that ran late on a loaded
    // machine) and the library closes the stream from its own thread while a block is still being
    // made: unwinding from the middle of C++ code ends the process ("terminate called without an
    // active exception"). Held off for the block, the cancel takes effect when it is restored,
    // between blocks. Both calls only flip a flag of the thread's own: no lock, no system call.
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    static_cast<AudioEngine *>(userData)->processBlock(static_cast<short *>(outputBuffer),
                                                       static_cast<short *>(inputBuffer), frames);
    pthread_setcancelstate(previous, nullptr);
    return 0;
}

// Reported by the library from whichever thread noticed the problem; rare, and the stream has
// already been stopped by the library for anything worse than a warning.
void errorCallback(RtAudioError::Type, const std::string &errorText)
{
    log(QStringLiteral("AudioEngine - error: %1").arg(QString::fromStdString(errorText)));
}

} // namespace

AudioEngine::AudioEngine(QObject *parent, int sampleRate, int bufferSize)
    : QObject(parent)
    , m_sampleRate(sampleRate)
    , m_bufferSize(static_cast<unsigned int>(qMax(0, bufferSize)))
{
}

AudioEngine::~AudioEngine()
{
    stopStream();
    if (m_scanTimer)
        killTimer(m_scanTimer);
    m_scanTimer = 0;
    m_audio.reset();
}

void AudioEngine::setAudioManager(AudioManager *audioManager)
{
    m_audioManager = audioManager;
    if (audioManager) {
        m_kernel = audioManager->kernel();
        m_sessionManager = audioManager->sessionManager();
    }
}

void AudioEngine::setScanInterval(int milliseconds)
{
    m_scanInterval = milliseconds;
    if (m_scanTimer) {
        killTimer(m_scanTimer);
        m_scanTimer = 0;
    }
    if (m_audio && milliseconds > 0)
        m_scanTimer = startTimer(milliseconds, Qt::CoarseTimer);
}

bool AudioEngine::sessionActive() const
{
    return m_sessionManager && m_sessionManager->activeSession();
}

int AudioEngine::mode() const
{
    if (sessionActive())
        return Streaming;
    return m_mode.load(std::memory_order_acquire);
}

void AudioEngine::setMode(int mode)
{
    m_mode.store(mode, std::memory_order_release);
    emit modeChanged();
}

void AudioEngine::start()
{
    // The scan timer starts here, on the engine's own thread: a timer started before the move
    // would have to be handed over to the new thread, and is lost (and leaked) when that thread
    // ends before it ever ran its event loop.
    if (!m_scanTimer && m_scanInterval > 0)
        m_scanTimer = startTimer(m_scanInterval, Qt::CoarseTimer);
    // No API named: the library takes the first one that has devices, which on Linux is JACK
    // when a JACK server runs, else PulseAudio, else ALSA.
    try {
        m_audio = std::make_unique<RtAudio>();
        if (m_audio->getCurrentApi() == RtAudio::UNIX_JACK)
            m_jackDevices = std::make_unique<JackDeviceList>();
        else
            m_scanner = std::make_unique<RtAudio>(m_audio->getCurrentApi());
    } catch (const RtAudioError &error) {
        log(QStringLiteral("AudioEngine - error: %1").arg(QString::fromStdString(error.getMessage())));
    }
}

void AudioEngine::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_scanTimer)
        probe();
    else
        QObject::timerEvent(event);
}

QString AudioEngine::deviceName(const std::string &libraryName)
{
    const QString name = QString::fromUtf8(libraryName.c_str(), int(libraryName.size()));
    const QStringList pieces = name.split(QLatin1Char(':'));
    return pieces.size() > 1 ? pieces.at(1) : name;
}

bool AudioEngine::isOwnClient(const QString &libraryName)
{
    // JACK renames a second client of the same name "Name-01", "Name-02", ...
    static const QRegularExpression own(
        QStringLiteral("^%1(-\\d+)?$").arg(QRegularExpression::escape(QLatin1String(kStreamName))));
    return own.match(libraryName).hasMatch();
}

void AudioEngine::noticeLostStream()
{
    if (!m_running.load(std::memory_order_acquire) || !m_audio)
        return;
    const bool serverGone = streamServerGone();
    const bool open = m_audio->isStreamOpen();
    if (!serverGone && open && m_audio->isStreamRunning())
        return;

    m_running.store(false, std::memory_order_release);
    m_lost = true;
    m_resumeAttempts = 0;
    log(QStringLiteral("AudioEngine - The audio system closed the stream; it opens again when its devices are back"));
    if (!open)
        return;
    if (serverGone) {
        // Closed by closeLostStream() once libjack is done with the client.
        m_closePending = true;
        m_lostClock.start();
        return;
    }
    // Open but stopped: the library stopped it after an error of the device.
    try {
        m_audio->closeStream();
    } catch (const RtAudioError &error) {
        log(QStringLiteral("AudioEngine - Failed to stop stream: %1").arg(QString::fromStdString(error.getMessage())));
    }
}

bool AudioEngine::streamServerGone()
{
    // Only the clients' own reports count: asking the server here could open a client beside the
    // live stream's, which libjack may deadlock on.
    return (m_jackDevices && m_jackDevices->serverLosses() != m_lossesAtOpen)
        || JackShutdownWatch::streamClientLosses() != m_streamLossesAtOpen;
}

bool AudioEngine::closeLostStream(bool startAgain)
{
    if (!m_closePending)
        return true;
    // libjack's close cancels a client's notification thread, which must have finished with the
    // server by then: it reports the loss as its last act, and is given a moment to return from
    // that. Both our clients are waited for, the stream's and the device client's; a report that
    // never comes (the server dropped only one of them) is not waited for without end.
    const bool streamReported = JackShutdownWatch::streamClientLosses() != m_streamLossesAtOpen;
    const bool devicesReported = !m_jackDevices || m_jackDevices->serverLosses() != m_lossesAtOpen;
    if (m_lostClock.elapsed() < (streamReported && devicesReported ? kLostStreamSettleMs : kLostStreamReportMs))
        return false;
    m_closePending = false;
    if (m_audio && m_audio->isStreamOpen()) {
        try {
            m_audio->closeStream();
        } catch (const RtAudioError &error) {
            log(QStringLiteral("AudioEngine - Failed to stop stream: %1").arg(QString::fromStdString(error.getMessage())));
        }
    }
    // Every client of the lost server is closed before the next one opens: libjack frees the
    // clients a process left allocated when it opens another after a server went away, and our
    // own close of such a client then reads freed memory. So the device client goes too, and the
    // library starts afresh.
    m_jackDevices.reset();
    m_scanner.reset();
    m_audio.reset();
    if (startAgain)
        start();
    return true;
}

void AudioEngine::leaveLibraryBehind()
{
    // A close of a lost stream that may not wait: the object is left as it is, never deleted (a
    // close that libjack keeps waiting would free what it still uses), and a new one takes over
    // at the next scan.
    static_cast<void>(m_audio.release());
    m_closePending = false;
    m_scanner.reset();
    m_jackDevices.reset();
}

void AudioEngine::resumeLostStream(const QJsonObject &table)
{
    if (!m_lost || !m_wanted || !m_audio || m_audio->isStreamOpen())
        return;
    const StreamRequest request = *m_wanted;
    auto listed = [&table](const QString &name, const char *channels) {
        for (const QJsonValue &value : table) {
            const QJsonObject device = value.toObject();
            if (device.value(QLatin1String("name")).toString() == name
                && device.value(QLatin1String(channels)).toInt() > 0)
                return true;
        }
        return false;
    };
    if (!listed(request.outputDeviceName, "outputChannels")
        || (request.inputChannelCount > 0 && !listed(request.inputDeviceName, "inputChannels")))
        return;
    // A device that is listed but refuses to open is tried a few times per table, not every scan
    // for ever.
    if (m_resumeAttempts >= 3)
        return;
    ++m_resumeAttempts;
    const int attempts = m_resumeAttempts;
    startStream(request.inputDeviceName, request.firstInputChannel, request.inputChannelCount,
                request.outputDeviceName, request.firstOutputChannel, request.outputChannelCount);
    if (m_running.load(std::memory_order_acquire)) {
        log(QStringLiteral("AudioEngine - Stream opened again on %1 / %2").arg(request.inputDeviceName, request.outputDeviceName));
    } else {
        m_lost = true;
        m_resumeAttempts = attempts;
    }
}

void AudioEngine::probe()
{
    noticeLostStream();
    // No client opens, not even the library's own to count devices, before the lost stream's
    // client is closed: libjack keeps one state per process for its clients.
    if (!closeLostStream(true))
        return;
    // The library settles on one API when it is made. If that API shows no devices while no stream
    // is open (no sound server yet, or one that was briefly unreachable at start-up), look again:
    // a JACK server started later is then found at the next scan.
    if (!m_audio || (!m_audio->isStreamOpen() && deviceCount() == 0)) {
        m_audio.reset();
        m_scanner.reset();
        m_jackDevices.reset();
        start();
    }
    if (!m_audio)
        return;

    QJsonObject table;
    // Keys count the library's devices without our own client: on JACK our stream is a client
    // like any other, and where its ports sort among the others depends on the server's port ids.
    // Counting it would renumber the devices behind it whenever the stream opens or closes, and
    // every renumbered table restarts the stream, which renumbers them back.
    unsigned int ownDevices = 0;
    // The count is asked once per scan: on JACK every question is a request to the server, and a
    // device that vanishes during the scan only fails its own description.
    const unsigned int count = deviceCount();
    // Our own stream is a client of the server: while it is open, a server that shows no client
    // at all did not answer. Such a scan says nothing about the devices; publishing it would take
    // every device away until the next scan and restart the stream when they come back.
    if (count == 0 && onJack() && m_audio->isStreamOpen()) {
        std::fputs("void AudioEngine::probe()\n", stderr);
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        RtAudio::DeviceInfo info;
        const Description description = describe(i, &info);
        if (description != Description::Described)
            std::fputs("void AudioEngine::probe()\n", stderr);
        // A server that did not answer a question has not lost the device it was asked about:
        // the scan is given up and the table stands until the next one. Otherwise the device
        // would be missing from this table, the user's chosen device replaced by a fallback in
        // the settings, and the stream restarted on other ports.
        if (description == Description::Unanswered)
            return;
        if (description == Description::Undescribable)
            continue;
        if (isOwnClient(QString::fromStdString(info.name))) {
            ++ownDevices;
            continue;
        }

        QJsonArray rates;
        for (unsigned int rate : info.sampleRates)
            rates.append(static_cast<qint64>(rate));
        QJsonObject entry;
        entry.insert(QStringLiteral("name"), deviceName(info.name));
        entry.insert(QStringLiteral("probed"), info.probed);
        entry.insert(QStringLiteral("sampleRates"), rates);
        entry.insert(QStringLiteral("inputChannels"), static_cast<qint64>(info.inputChannels));
        entry.insert(QStringLiteral("outputChannels"), static_cast<qint64>(info.outputChannels));
        entry.insert(QStringLiteral("isDefaultInput"), info.isDefaultInput);
        entry.insert(QStringLiteral("isDefaultOutput"), info.isDefaultOutput);
        entry.insert(QStringLiteral("isInput"), info.inputChannels != 0);
        entry.insert(QStringLiteral("isOutput"), info.outputChannels != 0);
        table.insert(QString::number(i - ownDevices), entry);
    }

    if (table != m_devices) {
        m_devices = table;
        m_resumeAttempts = 0;
        emit devicesChanged(table);
    }
    resumeLostStream(table);
    if (m_reopen && !m_audio->isStreamOpen()) {
        const StreamRequest request = *m_reopen;
        startStream(request.inputDeviceName, request.firstInputChannel, request.inputChannelCount,
                    request.outputDeviceName, request.firstOutputChannel, request.outputChannelCount);
    }
}

bool AudioEngine::onJack() const
{
    return m_audio && m_audio->getCurrentApi() == RtAudio::UNIX_JACK;
}

unsigned int AudioEngine::libraryDeviceCount() const
{
    if (m_jackDevices)
        return m_jackDevices->count();
    return (m_scanner ? m_scanner : m_audio)->getDeviceCount();
}

RtAudio::DeviceInfo AudioEngine::libraryDeviceInfo(unsigned int index) const
{
    if (m_jackDevices)
        return m_jackDevices->info(index);
    return (m_scanner ? m_scanner : m_audio)->getDeviceInfo(index);
}

unsigned int AudioEngine::deviceCount() const
{
    // On JACK a server that leaves the question unanswered reads as no devices.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0)
            QThread::msleep(25);
        const unsigned int count = libraryDeviceCount();
        if (count > 0 || !onJack())
            return count;
    }
    return 0;
}

AudioEngine::Description AudioEngine::describe(unsigned int index, RtAudio::DeviceInfo *info) const
{
    // On JACK a busy server now and then leaves a question unanswered (our device client is
    // refused or not yet connected). A device that drops out of one scan for that would come back
    // at the next, and each of the two tables restarts the stream: ask again a few times first
    // (this is the engine thread, which may wait). An unanswered question comes back as a
    // description with no name that was never probed, as the library gives for a refused client.
    bool unanswered = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0)
            QThread::msleep(25);
        try {
            *info = libraryDeviceInfo(index);
        } catch (const RtAudioError &) {
            unanswered = false;
            continue;
        }
        unanswered = onJack() && !info->probed && info->name.empty();
        if (!unanswered)
            return Description::Described;
    }
    return unanswered ? Description::Unanswered : Description::Undescribable;
}

int AudioEngine::indexOfDeviceWithName(const QString &name) const
{
    bool unanswered = false;
    return indexOfDevice(name, &unanswered);
}

int AudioEngine::indexOfDevice(const QString &name, bool *unanswered) const
{
    *unanswered = false;
    if (!m_audio)
        return -1;
    const unsigned int count = deviceCount();
    if (count == 0 && onJack())
        *unanswered = true;
    for (unsigned int i = 0; i < count; ++i) {
        RtAudio::DeviceInfo info;
        const Description description = describe(i, &info);
        if (description == Description::Unanswered)
            *unanswered = true;
        if (description != Description::Described || isOwnClient(QString::fromStdString(info.name)))
            continue;
        if (deviceName(info.name) == name)
            return static_cast<int>(i);
    }
    return -1;
}

bool AudioEngine::isStreamOpen() const
{
    return m_audio && m_audio->isStreamOpen();
}

void AudioEngine::startStream(const QString &inputDeviceName, int firstInputChannel,
                              int inputChannelCount, const QString &outputDeviceName,
                              int firstOutputChannel, int outputChannelCount)
{
    m_running.store(false, std::memory_order_release);
    m_wanted = StreamRequest{inputDeviceName, firstInputChannel, inputChannelCount,
                             outputDeviceName, firstOutputChannel, outputChannelCount};
    m_lost = false;
    m_inputChannelCount.store(qMax(0, inputChannelCount), std::memory_order_relaxed);
    m_outputChannelCount.store(qMax(0, outputChannelCount), std::memory_order_relaxed);
    if (!m_audio) {
        log(QStringLiteral("AudioEngine - Failed to start stream: %1")
                .arg(QStringLiteral("no audio interface")));
        return;
    }

    m_reopen.reset();
    // A name that is not found gives -1, which the library rejects as an invalid device. When
    // both devices were found, a refused open is tried again twice: on JACK the library asks the
    // server again while opening, and a busy server now and then refuses that question. So is a
    // lookup the server did not answer. A device that is missing fails at once, as it would
    // every time.
    for (int attempt = 1;; ++attempt) {
        bool inputUnanswered = false;
        bool outputUnanswered = false;
        const int inputIndex = inputChannelCount >= 1 ? indexOfDevice(inputDeviceName, &inputUnanswered) : 0;
        const int outputIndex = indexOfDevice(outputDeviceName, &outputUnanswered);
        const bool unanswered = (inputIndex < 0 && inputUnanswered) || (outputIndex < 0 && outputUnanswered);
        const int attempts = (inputIndex >= 0 && outputIndex >= 0) || unanswered ? 3 : 1;
        try {
            RtAudio::StreamParameters input;
            input.deviceId = static_cast<unsigned int>(inputIndex);
            input.nChannels = static_cast<unsigned int>(qMax(0, inputChannelCount));
            input.firstChannel = static_cast<unsigned int>(qMax(0, firstInputChannel));
            RtAudio::StreamParameters output;
            output.deviceId = static_cast<unsigned int>(outputIndex);
            output.nChannels = static_cast<unsigned int>(qMax(0, outputChannelCount));
            output.firstChannel = static_cast<unsigned int>(qMax(0, firstOutputChannel));

            m_audio->showWarnings(true);
            RtAudio::StreamOptions options;
            options.flags = RTAUDIO_SCHEDULE_REALTIME;
            options.numberOfBuffers = 0;
            options.streamName = kStreamName;
            options.priority = 0;

            m_audio->openStream(&output, inputChannelCount >= 1 ? &input : nullptr, RTAUDIO_SINT16,
                                static_cast<unsigned int>(m_sampleRate), &m_bufferSize,
                                &audioCallback, this, &options, &errorCallback);
            m_audio->startStream();
            m_lossesAtOpen = m_jackDevices ? m_jackDevices->serverLosses() : 0;
            m_streamLossesAtOpen = JackShutdownWatch::streamClientLosses();
            m_running.store(true, std::memory_order_release);
            return;
        } catch (const RtAudioError &error) {
            if (attempt < attempts && !m_audio->isStreamOpen()) {
                QThread::msleep(50);
                continue;
            }
            log(QStringLiteral("AudioEngine - Failed to start stream: %1")
                    .arg(QString::fromStdString(error.getMessage())));
            error.printMessage();
            // The server did not say whether the devices are there. The next scan it answers
            // makes the open again, as the user asked, rather than leaving him without sound
            // until he picks a device.
            if (unanswered && !m_audio->isStreamOpen()) {
                m_reopen = StreamRequest{inputDeviceName, firstInputChannel, inputChannelCount,
                                         outputDeviceName, firstOutputChannel, outputChannelCount};
            }
            return;
        }
    }
}

void AudioEngine::stopStream()
{
    // A newer request replaces one still waiting for the server, or for its devices to return.
    m_reopen.reset();
    m_wanted.reset();
    m_lost = false;
    m_running.store(false, std::memory_order_release);
    if (!m_audio || !m_audio->isStreamOpen())
        return;
    if (m_closePending || streamServerGone()) {
        // Lost with its server moments ago: closed as soon as libjack is done with it, which is
        // waited for here (on a device change or a quit), but not for long.
        if (!m_closePending) {
            m_closePending = true;
            m_lostClock.start();
        }
        QDeadlineTimer deadline(2000);
        while (!closeLostStream(false) && !deadline.hasExpired())
            QThread::msleep(10);
        if (m_closePending)
            leaveLibraryBehind();
        return;
    }
    try {
        m_audio->closeStream();
    } catch (const RtAudioError &error) {
        log(QStringLiteral("AudioEngine - Failed to stop stream: %1")
                .arg(QString::fromStdString(error.getMessage())));
    }
}

void AudioEngine::processBlock(short *output, short *input, unsigned int frames)
{
    // The output block is cleared first, whatever happens next: a path that does not write it (the
    // input test, a session whose mix has not arrived yet) must play silence, not whatever the
    // driver left in the buffer from an earlier block.
    const int outputChannels = m_outputChannelCount.load(std::memory_order_relaxed);
    if (output)
        std::memset(output, 0, size_t(frames) * size_t(outputChannels) * sizeof(short));
    if (m_detached.load(std::memory_order_acquire))
        return;

    AudioKernel *kernel = m_kernel;
    // Everything downstream works on stereo blocks.
    if (!kernel || !output || outputChannels != 2)
        return;
    const int inputChannels = input ? m_inputChannelCount.load(std::memory_order_relaxed) : 0;

    if (sessionActive()) {
        kernel->streaming(output, input, frames, inputChannels);
    } else {
        switch (m_mode.load(std::memory_order_acquire)) {
        case Streaming:
            kernel->streaming(output, input, frames, inputChannels);
            break;
        case Passthrough:
            kernel->passthroughInterleaved(input, frames, inputChannels);
            break;
        case Tone:
            kernel->toneInterleaved(false, output, frames);
            break;
        case Silence:
        default:
            // Already cleared above.
            break;
        }
    }

    if (AudioPlayer *player = kernel->audioPlayer())
        player->processInterleaved(output, frames);
}
