#include "RecordingManager.h"

#include "FileManager.h"
#include "Logger.h"
#include "RingBuffer.h"
#include "SignalAnalyserItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimerEvent>

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace {
const char kAutoStartKey[] = "recordingManager/auto_start";
constexpr int kTimerMs = 60;
constexpr int kChunkSamples = RecordingManager::kChunkBytes / int(sizeof(short));
// Storage kept allocated beyond what a take holds: eight seconds of stereo at 48000 Hz, so the
// GUI thread can stall for that long before the audio thread runs short.
constexpr qint64 kSpareSamples = qint64(8) * 2 * 48000;
// Chunks kept between takes, so that the next start finds storage ready.
constexpr int kKeptChunks = 4;
}

RecordingManager::RecordingManager(QObject *parent)
    : QObject(parent)
    , m_soloRing(new RingBuffer(this, kRingBytes))
    , m_sessionRing(new RingBuffer(this, kRingBytes))
    , m_scratch(new short[kRingBytes / sizeof(short)]())
{
    m_autoStart = m_settings.value(QLatin1String(kAutoStartKey), false).toBool();
    m_soloTake.configure(m_takeLimitFrames * 2);
    m_sessionTake.configure(m_takeLimitFrames * 2);
}

RecordingManager::~RecordingManager()
{
    // By now the audio engine has stopped; a running take is saved all the same.
    setRecording(false);
}

// ---- Audio thread ---------------------------------------------------------------------------

void RecordingManager::recordBlock(const short *solo, const short *session, unsigned int frames)
{
    // Announce the section before looking at the flag, and the stopping side clears the flag
    // before looking at the section (both sequentially consistent): either this block sees
    // recording off, or the stopping side sees the block inside and waits for it to leave.
    m_inBlock.fetch_add(1, std::memory_order_seq_cst);
    if (!m_recording.load(std::memory_order_seq_cst) || m_takeFull.load(std::memory_order_relaxed)
        || !solo || !session || frames == 0 || frames > unsigned(kRingBytes / 4)) {
        m_inBlock.fetch_sub(1, std::memory_order_release);
        return;
    }

    const int bytes = int(frames) * 4;
    const qint64 samples = qint64(frames) * 2;
    // A block goes into both tracks or into neither, so the two files keep equal lengths. It is
    // refused when a ring has no room for it (the take could not keep up) or when the take, with
    // what waits in the ring, would pass its bound; the GUI thread then ends the take.
    const bool fits = m_soloRing->getWriteAvail() >= bytes && m_sessionRing->getWriteAvail() >= bytes
        && m_soloTake.samples() + m_soloRing->getReadAvail() / 2 + samples <= m_soloTake.limit()
        && m_sessionTake.samples() + m_sessionRing->getReadAvail() / 2 + samples <= m_sessionTake.limit();
    if (!fits) {
        m_takeFull.store(true, std::memory_order_release);
        m_inBlock.fetch_sub(1, std::memory_order_release);
        return;
    }

    m_soloRing->write(reinterpret_cast<const unsigned char *>(solo), bytes);
    m_sessionRing->write(reinterpret_cast<const unsigned char *>(session), bytes);
    flush();

    // The scope is a picture only: when the GUI thread is setting or clearing it, skip a block
    // rather than wait.
    m_analyser.tryFeed([&](SignalAnalyserItem *item) { item->process(solo, session, int(frames)); });

    m_inBlock.fetch_sub(1, std::memory_order_release);
}

void RecordingManager::flush()
{
    if (!m_recording.load(std::memory_order_acquire))
        return;
    if (m_sessionRing->getReadAvail() > kChunkBytes && m_sessionTake.room() >= kChunkSamples)
        moveChunk(m_sessionRing, m_sessionTake, kChunkBytes);
    if (m_soloRing->getReadAvail() > kChunkBytes && m_soloTake.room() >= kChunkSamples)
        moveChunk(m_soloRing, m_soloTake, kChunkBytes);
}

void RecordingManager::moveChunk(RingBuffer *ring, RecordingTake &take, int bytes)
{
    bytes = std::min(bytes, kRingBytes) & ~1;
    const int got = ring->read(reinterpret_cast<unsigned char *>(m_scratch.get()), bytes);
    const int count = got / int(sizeof(short));
    if (count <= 0)
        return;
    take.append(m_scratch.get(), count);

    short largest = 0;
    short smallest = 0;
    for (int i = 0; i < count; ++i) {
        largest = std::max(largest, m_scratch[i]);
        smallest = std::min(smallest, m_scratch[i]);
    }
    // The larger excursion as a fraction of full scale (-32768 reads as exactly 1).
    const float peak = std::max(float(largest) / 32767.0f, -float(smallest) / 32768.0f);
    m_peak.store(std::min(peak, 1.0f), std::memory_order_relaxed);
}

// ---- GUI thread -----------------------------------------------------------------------------

void RecordingManager::setRecording(bool recording)
{
    if (recording == m_recording.load(std::memory_order_acquire))
        return;
    if (recording)
        start();
    else
        finish();
}

void RecordingManager::start()
{
    // The audio thread is out of the rings and takes while recording is off: empty them and
    // prepare storage before the flag, set last, hands them over.
    m_soloRing->read(reinterpret_cast<unsigned char *>(m_scratch.get()), kRingBytes);
    m_sessionRing->read(reinterpret_cast<unsigned char *>(m_scratch.get()), kRingBytes);
    if (m_soloTake.limit() != m_takeLimitFrames * 2) {
        m_soloTake.configure(m_takeLimitFrames * 2);
        m_sessionTake.configure(m_takeLimitFrames * 2);
    } else {
        m_soloTake.clear(kKeptChunks);
        m_sessionTake.clear(kKeptChunks);
    }
    m_takeFull.store(false, std::memory_order_relaxed);
    if (!m_soloTake.reserveAhead(kSpareSamples) || !m_sessionTake.reserveAhead(kSpareSamples)) {
        // Without memory for the first seconds there is no take to speak of.
        m_soloTake.clear(0);
        m_sessionTake.clear(0);
        return;
    }

    m_startTime = QDateTime::currentDateTimeUtc();
    m_timer = startTimer(kTimerMs, Qt::CoarseTimer);
    m_recording.store(true, std::memory_order_seq_cst);
    emit recordingChanged();
}

void RecordingManager::waitForAudioThread()
{
    // Only the recorder's own section of a block is waited for; it takes no lock that the GUI
    // thread may hold (the scope lock only with try-lock), so it always ends in a few microseconds.
    while (m_inBlock.load(std::memory_order_seq_cst))
        QThread::yieldCurrentThread();
}

void RecordingManager::finish()
{
    m_recording.store(false, std::memory_order_seq_cst);
    m_startTime = QDateTime::currentDateTimeUtc();
    emit elapsedChanged();
    if (m_timer) {
        killTimer(m_timer);
        m_timer = 0;
    }
    if (SignalAnalyserItem *item = m_analyser.get())
        item->clear();

    waitForAudioThread();

    const QDateTime now = QDateTime::currentDateTime();
    const QString stem = now.toString(QStringLiteral("MM-dd-yyyy")) + QStringLiteral(" at ")
        + now.toString(QStringLiteral("hh-mm-ss"));
    const QString folder = FileManager::path(QStringLiteral("Recordings"));
    // Two takes stopped within the same second would otherwise share their names, and the second
    // would overwrite the first.
    QString soloPath;
    QString sessionPath;
    for (int n = 1;; ++n) {
        const QString name = folder + QLatin1Char('/') + stem
            + (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString());
        soloPath = name + QStringLiteral(" - Solo.wav");
        sessionPath = name + QStringLiteral(" - Session.wav");
        if (!QFileInfo::exists(soloPath) && !QFileInfo::exists(sessionPath))
            break;
    }
    m_lastSoloFile = saveTrack(soloPath, m_soloRing, m_soloTake) ? soloPath : QString();
    m_lastSessionFile = saveTrack(sessionPath, m_sessionRing, m_sessionTake) ? sessionPath : QString();
    if (m_filename != m_lastSessionFile) {
        m_filename = m_lastSessionFile;
        emit filenameChanged();
    }

    // Release the memory of a long take; keep a little for the next one.
    m_soloTake.clear(kKeptChunks);
    m_sessionTake.clear(kKeptChunks);
    m_takeFull.store(false, std::memory_order_relaxed);
    m_peak.store(0.0f, std::memory_order_relaxed);
    emit peakChanged();
    emit recordingChanged();
}

bool RecordingManager::saveTrack(const QString &path, RingBuffer *ring, RecordingTake &take)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = m_sampleRate > 0 ? m_sampleRate : 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = path.isEmpty() ? nullptr : sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        // The track is lost; drop what waits in its ring so the next take starts empty.
        ring->read(reinterpret_cast<unsigned char *>(m_scratch.get()), kRingBytes);
        reportSaveFailure(path, QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }

    // What the take holds, then what is still in the ring: the same order as moving the ring's
    // rest into the take first, without growing the take here.
    bool complete = true;
    take.forEachSpan([file, &complete](const short *data, qint64 count) {
        complete = sf_write_short(file, data, count) == count && complete;
    });
    const int got = ring->read(reinterpret_cast<unsigned char *>(m_scratch.get()), kRingBytes);
    const int rest = (got / 4) * 2; // whole stereo frames only
    if (rest > 0)
        complete = sf_write_short(file, m_scratch.get(), rest) == rest && complete;
    sf_write_sync(file);
    const QString error = QString::fromUtf8(sf_strerror(file));
    complete = sf_close(file) == 0 && complete;
    if (!complete) {
        // A cut-off file (a full disk) is not a saved take.
        QFile::remove(path);
        reportSaveFailure(path, error);
        return false;
    }
    return true;
}

void RecordingManager::reportSaveFailure(const QString &path, const QString &reason)
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(QStringLiteral("RecordingManager - Could not save \"%1\": %2").arg(path, reason));
    emit saveFailed(path);
}

void RecordingManager::reserveStorage()
{
    if (!m_recording.load(std::memory_order_acquire))
        return;
    if (!m_soloTake.reserveAhead(kSpareSamples) || !m_sessionTake.reserveAhead(kSpareSamples))
        m_takeFull.store(true, std::memory_order_release);
}

void RecordingManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer) {
        QObject::timerEvent(event);
        return;
    }
    if (m_takeFull.load(std::memory_order_acquire)) {
        setRecording(false);
        emit takeLimitReached();
        return;
    }
    reserveStorage();
    emit peakChanged();
    emit elapsedChanged();
}

QString RecordingManager::elapsed() const
{
    qint64 seconds = 0;
    if (m_startTime.isValid())
        seconds = std::max<qint64>(0, m_startTime.secsTo(QDateTime::currentDateTimeUtc()));
    return formatElapsed(seconds);
}

QString RecordingManager::formatElapsed(qint64 seconds)
{
    const QString text = QDateTime::fromSecsSinceEpoch(std::max<qint64>(0, seconds), Qt::UTC)
                             .toString(QStringLiteral("hh:mm:ss"));
    return QString(text).replace(QLatin1Char(':'), QLatin1String(" : "));
}

bool RecordingManager::autoStart()
{
    m_autoStart = m_settings.value(QLatin1String(kAutoStartKey), false).toBool();
    return m_autoStart;
}

void RecordingManager::setAutoStart(bool autoStart)
{
    m_autoStart = autoStart;
    m_settings.setValue(QLatin1String(kAutoStartKey), autoStart);
    emit autoStartChanged();
}

SignalAnalyserItem *RecordingManager::analyser() const
{
    return m_analyser.get();
}

void RecordingManager::setAnalyser(SignalAnalyserItem *analyser)
{
    m_analyser.set(analyser);
    emit analyserChanged();
}

void RecordingManager::setTakeLimitFrames(qint64 frames)
{
    m_takeLimitFrames = std::max<qint64>(1, frames);
}

void RecordingManager::sessionStarted()
{
    if (autoStart())
        setRecording(true);
}

void RecordingManager::sessionEnded()
{
    setRecording(false);
}

void RecordingManager::stop()
{
    setRecording(false);
}
