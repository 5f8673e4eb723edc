#include "RecordingManager.h"

#include "FileManager.h"
#include "Logger.h"
#include "RingBuffer.h"
#include "SignalAnalyserItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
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
// Free room below which the periodic retry does not bother the disk (the user's retry always
// tries): a quarter of a second of one track.
constexpr qint64 kMinimumFreeBytes = 48000;
}

RecordingManager::RecordingManager(QObject *parent)
    : QObject(parent)
    , m_soloRing(new RingBuffer(this, kRingBytes))
    , m_sessionRing(new RingBuffer(this, kRingBytes))
    , m_soloTake(std::make_unique<RecordingTake>())
    , m_sessionTake(std::make_unique<RecordingTake>())
    , m_scratch(new short[kRingBytes / sizeof(short)]())
{
    m_autoStart = m_settings.value(QLatin1String(kAutoStartKey), false).toBool();
    m_soloTake->configure(m_takeLimitFrames * 2);
    m_sessionTake->configure(m_takeLimitFrames * 2);
}

RecordingManager::~RecordingManager()
{
    // By now the audio engine has stopped; a running take is saved all the same, and what waits
    // for the disk gets a last chance.
    setRecording(false);
    if (!m_pending.empty() && !retrySave()) {
        if (Logger *logger = Logger::instance()) {
            for (const PendingTrack &track : m_pending) {
                const qint64 frames = track.take->samples() / 2 - track.framesWritten;
                logger->setConsole(QStringLiteral("RecordingManager - The last %1 s of \"%2\" could not be written: %3")
                                       .arg(double(frames) / (m_sampleRate > 0 ? m_sampleRate : 48000), 0, 'f', 1)
                                       .arg(track.path, m_saveError));
            }
        }
    }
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
        && m_soloTake->samples() + m_soloRing->getReadAvail() / 2 + samples <= m_soloTake->limit()
        && m_sessionTake->samples() + m_sessionRing->getReadAvail() / 2 + samples <= m_sessionTake->limit();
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
    if (m_sessionRing->getReadAvail() > kChunkBytes && m_sessionTake->room() >= kChunkSamples)
        moveChunk(m_sessionRing, *m_sessionTake, kChunkBytes);
    if (m_soloRing->getReadAvail() > kChunkBytes && m_soloTake->room() >= kChunkSamples)
        moveChunk(m_soloRing, *m_soloTake, kChunkBytes);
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
    if (m_soloTake->limit() != m_takeLimitFrames * 2) {
        m_soloTake->configure(m_takeLimitFrames * 2);
        m_sessionTake->configure(m_takeLimitFrames * 2);
    } else {
        m_soloTake->clear(kKeptChunks);
        m_sessionTake->clear(kKeptChunks);
    }
    m_takeFull.store(false, std::memory_order_relaxed);
    if (!m_soloTake->reserveAhead(kSpareSamples) || !m_sessionTake->reserveAhead(kSpareSamples)) {
        // Without memory for the first seconds there is no take to speak of.
        m_soloTake->clear(0);
        m_sessionTake->clear(0);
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
    // would overwrite the first (or the rest of a first that still waits for the disk).
    QString soloPath;
    QString sessionPath;
    for (int n = 1;; ++n) {
        const QString name = folder + QLatin1Char('/') + stem
            + (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString());
        soloPath = name + QStringLiteral(" - Solo.wav");
        sessionPath = name + QStringLiteral(" - Session.wav");
        if (!nameTaken(soloPath) && !nameTaken(sessionPath))
            break;
    }
    drainRing(m_soloRing, *m_soloTake);
    drainRing(m_sessionRing, *m_sessionTake);
    const QString message = saveMessage();
    saveTrack(soloPath, m_soloTake);
    saveTrack(sessionPath, m_sessionTake);
    m_lastSoloFile = QFileInfo::exists(soloPath) ? soloPath : QString();
    m_lastSessionFile = QFileInfo::exists(sessionPath) ? sessionPath : QString();
    if (m_filename != m_lastSessionFile) {
        m_filename = m_lastSessionFile;
        emit filenameChanged();
    }

    // Release the memory of a long take; keep a little for the next one.
    m_soloTake->clear(kKeptChunks);
    m_sessionTake->clear(kKeptChunks);
    m_takeFull.store(false, std::memory_order_relaxed);
    m_peak.store(0.0f, std::memory_order_relaxed);
    emit peakChanged();
    emit recordingChanged();
    updateRetryTimer();
    if (saveMessage() != message)
        emit saveStateChanged();
}

void RecordingManager::drainRing(RingBuffer *ring, RecordingTake &take)
{
    // Whole stereo frames only; the audio thread is out of the ring and the take by now, so the
    // take may grow here.
    const int bytes = ring->getReadAvail() & ~3;
    if (bytes <= 0)
        return;
    take.reserveAhead(bytes / int(sizeof(short)));
    moveChunk(ring, take, bytes);
    // Anything a take without memory could not hold is dropped, so the next take starts empty.
    ring->read(reinterpret_cast<unsigned char *>(m_scratch.get()), kRingBytes);
}

bool RecordingManager::nameTaken(const QString &path) const
{
    if (QFileInfo::exists(path))
        return true;
    return std::any_of(m_pending.begin(), m_pending.end(),
                       [&path](const PendingTrack &track) { return track.path == path; });
}

bool RecordingManager::saveTrack(const QString &path, std::unique_ptr<RecordingTake> &take)
{
    PendingTrack track;
    track.path = path;
    track.take = std::move(take);
    QString error;
    const bool complete = writeTrack(track, error);
    if (complete) {
        take = std::move(track.take);
        return true;
    }

    // The track waits in memory for the rest to be written; the next take gets storage of its own.
    take = std::make_unique<RecordingTake>();
    take->configure(m_takeLimitFrames * 2);
    if (Logger *logger = Logger::instance())
        logger->setConsole(QStringLiteral("RecordingManager - Could not save \"%1\": %2 (%3 of %4 frames written, the rest is kept)")
                               .arg(path, error)
                               .arg(track.framesWritten)
                               .arg(track.take->samples() / 2));
    m_pending.push_back(std::move(track));
    m_saveError = error;
    emit saveFailed(path);
    return false;
}

namespace {
constexpr int kFileFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// libsndfile's message without its decoration: "System error : No space left on device." reads
// "No space left on device".
QString errorText(SNDFILE *file)
{
    QString text = QString::fromUtf8(sf_strerror(file)).trimmed();
    const QLatin1String prefix("System error : ");
    if (text.startsWith(prefix))
        text = text.mid(prefix.size());
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// The frames a WAV file's header counts, or -1 when it is no readable WAV of ours.
qint64 framesOnDisk(const QByteArray &name, int rate)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open(name.constData(), SFM_READ, &info);
    if (!file)
        return -1;
    sf_close(file);
    if (info.format != kFileFormat || info.channels != 2 || info.samplerate != rate)
        return -1;
    return info.frames;
}
} // namespace

bool RecordingManager::writeTrack(PendingTrack &track, QString &error)
{
    const QByteArray name = QFile::encodeName(track.path);
    const int rate = m_sampleRate > 0 ? m_sampleRate : 48000;
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = nullptr;

    if (track.framesWritten > 0) {
        // Carry on where the last attempt stopped, provided the file still holds just that; a
        // file deleted or changed meanwhile is written whole again from memory.
        if (framesOnDisk(name, rate) != track.framesWritten) {
            track.framesWritten = 0;
        } else {
            file = sf_open(name.constData(), SFM_RDWR, &info);
            if (!file) {
                error = errorText(nullptr);
                return false;
            }
            if (sf_seek(file, 0, SEEK_END | SFM_WRITE) != track.framesWritten) {
                error = errorText(file);
                sf_close(file);
                return false;
            }
        }
    }
    if (!file) {
        info.samplerate = rate;
        info.channels = 2;
        info.format = kFileFormat;
        file = sf_open(name.constData(), SFM_WRITE, &info);
        if (!file) {
            error = errorText(nullptr);
            // A file that could not even take its header is no recording: leave no empty file.
            if (QFileInfo::exists(track.path) && framesOnDisk(name, rate) < 0)
                QFile::remove(track.path);
            return false;
        }
    }

    // Whole frames only, in runs of the take's storage; a run cut short by the disk ends the
    // attempt, and libsndfile's header then counts the frames that did reach the file.
    const qint64 from = track.framesWritten * 2;
    qint64 position = 0;
    bool complete = true;
    track.take->forEachSpan([&](const short *data, qint64 count) {
        const qint64 skip = std::min(count, std::max<qint64>(0, from - position));
        position += count;
        count = (count - skip) & ~qint64(1);
        if (!complete || count <= 0)
            return;
        const sf_count_t written = sf_write_short(file, data + skip, count);
        track.framesWritten += written / 2;
        if (written != count)
            complete = false;
    });
    sf_write_sync(file);
    if (!complete)
        error = errorText(file);
    sf_close(file);

    // Trust what the file says, not what the writes returned: the next attempt appends to it.
    const qint64 onDisk = framesOnDisk(name, rate);
    if (onDisk < 0) {
        QFile::remove(track.path);
        track.framesWritten = 0;
        if (complete)
            error = QStringLiteral("the file could not be read back");
        return false;
    }
    if (onDisk != track.framesWritten) {
        track.framesWritten = std::min(onDisk, track.framesWritten);
        if (complete)
            error = QStringLiteral("the file holds %1 frames, not %2").arg(onDisk).arg(track.take->samples() / 2);
        return false;
    }
    return complete && track.framesWritten == track.take->samples() / 2;
}

bool RecordingManager::retrySave()
{
    if (m_pending.empty())
        return true;
    const QString before = saveMessage();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        QString error;
        if (writeTrack(*it, error)) {
            if (Logger *logger = Logger::instance())
                logger->setConsole(QStringLiteral("RecordingManager - Saved the rest of \"%1\"").arg(it->path));
            it = m_pending.erase(it);
        } else {
            m_saveError = error;
            ++it;
        }
    }
    if (m_pending.empty())
        m_saveError.clear();
    updateRetryTimer();
    if (saveMessage() != before)
        emit saveStateChanged();
    return m_pending.empty();
}

QString RecordingManager::saveMessage() const
{
    if (m_pending.empty())
        return QString();
    return QStringLiteral("Recording not fully saved: %1. The rest is kept in memory and will be written as soon as possible.")
        .arg(m_saveError.isEmpty() ? QStringLiteral("the disk refused it") : m_saveError);
}

QStringList RecordingManager::unsavedFiles() const
{
    QStringList files;
    for (const PendingTrack &track : m_pending)
        files << track.path;
    return files;
}

qint64 RecordingManager::unsavedFrames() const
{
    qint64 frames = 0;
    for (const PendingTrack &track : m_pending)
        frames += track.take->samples() / 2 - track.framesWritten;
    return frames;
}

bool RecordingManager::diskMayTakeMore() const
{
    if (m_pending.empty())
        return false;
    QStorageInfo disk(QFileInfo(m_pending.front().path).absolutePath());
    if (!disk.isValid())
        return true; // the folder is gone: writing makes it again
    return !disk.isReadOnly() && disk.bytesAvailable() >= kMinimumFreeBytes;
}

void RecordingManager::updateRetryTimer()
{
    if (m_pending.empty() && m_retryTimer) {
        killTimer(m_retryTimer);
        m_retryTimer = 0;
    } else if (!m_pending.empty() && !m_retryTimer) {
        m_retryTimer = startTimer(kRetryMs, Qt::CoarseTimer);
    }
}

void RecordingManager::reserveStorage()
{
    if (!m_recording.load(std::memory_order_acquire))
        return;
    if (!m_soloTake->reserveAhead(kSpareSamples) || !m_sessionTake->reserveAhead(kSpareSamples))
        m_takeFull.store(true, std::memory_order_release);
}

void RecordingManager::timerEvent(QTimerEvent *event)
{
    if (m_retryTimer && event->timerId() == m_retryTimer) {
        // Only when the disk looks able to take more: each attempt touches the files, and the
        // recordings page lists the folder again on every touch.
        if (diskMayTakeMore())
            retrySave();
        return;
    }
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
