#pragma once

#include "ItemFeed.h"
#include "RecordingTake.h"

#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

class RingBuffer;
class SignalAnalyserItem;

// Records a session as two stereo 16-bit tracks per take: the solo track (the user's own input
// after his gain and mute) and the session track (what he hears). The audio thread hands both
// tracks over for every block; they gather in memory and both files are written on the GUI thread
// when the take stops.
//
// Threads. The audio thread calls recordBlock() once per block; that call is the recorder's whole
// section of the block and touches only the recorder's own rings, takes and analyser reference.
// Stopping waits only until the audio thread has left that section, never for the rest of the
// block, so a GUI thread that stops while holding a lock the block needs (the session lock) cannot
// deadlock with it. A take's storage is allocated ahead of need on the GUI thread; the audio thread
// never allocates, and a take that reaches its bound ends cleanly and keeps what it holds.
//
// Saving loses nothing. A track that cannot be written whole (a full or read-only disk) keeps
// what did reach the disk as a readable WAV whose header counts exactly those frames; the whole
// track stays in memory, and the rest is appended to the same file by a retry every few seconds
// or when the user asks (retrySave()), until it is complete. savePending and saveMessage tell
// the pages meanwhile. stop() is synchronous: when it returns, the take is on disk as far as the
// disk allowed, so the quit path may call it and then tear the audio down.
class RecordingManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording WRITE setRecording NOTIFY recordingChanged)
    Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(float peak READ peak NOTIFY peakChanged)
    Q_PROPERTY(bool autoStart READ autoStart WRITE setAutoStart NOTIFY autoStartChanged)
    Q_PROPERTY(QString filename READ filename NOTIFY filenameChanged)
    Q_PROPERTY(SignalAnalyserItem *analyser READ analyser WRITE setAnalyser NOTIFY analyserChanged)
    // Some audio of a stopped take is not on disk yet; it waits in memory.
    Q_PROPERTY(bool savePending READ savePending NOTIFY saveStateChanged)
    // What the pages tell the user while something waits (empty otherwise).
    Q_PROPERTY(QString saveMessage READ saveMessage NOTIFY saveStateChanged)

public:
    // Bytes per ring: 12000 stereo 16-bit frames, 250 ms at 48000 Hz.
    static constexpr int kRingBytes = 48000;
    // One chunk moved from a ring into its take: 3000 stereo frames, 62.5 ms at 48000 Hz.
    static constexpr int kChunkBytes = 12000;
    // Default bound of a take: two hours at 48000 Hz (well inside a WAV file's 4 GiB limit).
    static constexpr qint64 kDefaultTakeLimitFrames = qint64(2) * 60 * 60 * 48000;
    // Pause between attempts to write what a full or read-only disk refused.
    static constexpr int kRetryMs = 2000;

    explicit RecordingManager(QObject *parent = nullptr);
    ~RecordingManager() override;

    // --- Audio thread -----------------------------------------------------------------------
    // One block of both tracks, n interleaved stereo 16-bit frames each: writes them into the
    // rings, moves full chunks into the takes and feeds the scope. Does nothing while not
    // recording. Never allocates, never waits for a lock the GUI thread holds for long.
    void recordBlock(const short *solo, const short *session, unsigned int frames);
    // Moves at most one full chunk from each ring into its take (part of recordBlock()).
    void flush();

    // --- Any thread -------------------------------------------------------------------------
    bool recording() const { return m_recording.load(std::memory_order_acquire); }
    float peak() const { return m_peak.load(std::memory_order_relaxed); }
    RingBuffer *soloRecordingBuffer() const { return m_soloRing; }
    RingBuffer *sessionRecordingBuffer() const { return m_sessionRing; }

    // --- GUI thread -------------------------------------------------------------------------
    void setRecording(bool recording);
    QString elapsed() const;
    bool autoStart();
    void setAutoStart(bool autoStart);
    QString filename() const { return m_filename; }
    SignalAnalyserItem *analyser() const;
    void setAnalyser(SignalAnalyserItem *analyser);
    void setSampleRate(int sampleRate) { m_sampleRate = sampleRate; }
    int sampleRate() const { return m_sampleRate; }

    // Bound of a take in stereo frames; applies from the next start.
    void setTakeLimitFrames(qint64 frames);
    qint64 takeLimitFrames() const { return m_takeLimitFrames; }
    // Frames held by the running take's tracks so far (GUI thread; for the display and tests).
    qint64 soloTakeFrames() const { return m_soloTake->samples() / 2; }
    qint64 sessionTakeFrames() const { return m_sessionTake->samples() / 2; }
    // Tops up the running take's storage ahead of need; the 60 ms timer calls it.
    void reserveStorage();
    // "hh : mm : ss" of a count of seconds, hours wrapping after 24.
    static QString formatElapsed(qint64 seconds);
    // The files written by the last stop, whole or in part (empty when nothing of a track could
    // be written yet).
    QString lastSoloFile() const { return m_lastSoloFile; }
    QString lastSessionFile() const { return m_lastSessionFile; }

    bool savePending() const { return !m_pending.empty(); }
    QString saveMessage() const;
    // The files that still miss part of their track, in the order they were stopped.
    QStringList unsavedFiles() const;
    // Stereo frames held in memory that are not on disk yet, over every waiting track.
    qint64 unsavedFrames() const;
    // Tries at once to write what waits; true when nothing waits any more.
    Q_INVOKABLE bool retrySave();

public slots:
    void sessionStarted();
    void sessionEnded();
    void stop();

signals:
    void recordingChanged();
    void elapsedChanged();
    void peakChanged();
    void autoStartChanged();
    void filenameChanged();
    void analyserChanged();
    // A take stopped because it reached its bound or memory ran out; what it held was saved.
    void takeLimitReached();
    // A track of the take could not be written whole (path is its file). What reached the disk
    // stays there as a readable file, and the track waits in memory for the rest to be written.
    void saveFailed(const QString &path);
    // savePending or saveMessage changed.
    void saveStateChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // A stopped track that is not wholly on disk yet: the file, the whole track in memory, and
    // how many of its frames the file holds (and its header counts).
    struct PendingTrack
    {
        QString path;
        std::unique_ptr<RecordingTake> take;
        qint64 framesWritten = 0;
    };

    void start();
    void finish();
    void waitForAudioThread();
    void moveChunk(RingBuffer *ring, RecordingTake &take, int bytes);
    void drainRing(RingBuffer *ring, RecordingTake &take);
    bool saveTrack(const QString &path, std::unique_ptr<RecordingTake> &take);
    bool writeTrack(PendingTrack &track, QString &error);
    bool nameTaken(const QString &path) const;
    void updateRetryTimer();
    bool diskMayTakeMore() const;

    std::atomic<bool> m_recording{false};
    // Callers inside recordBlock() (the audio thread; a counter in case a restarting stream
    // briefly has two).
    std::atomic<int> m_inBlock{0};
    // Set by the audio thread when a take cannot grow any more; the GUI thread then ends it.
    std::atomic<bool> m_takeFull{false};
    std::atomic<float> m_peak{0.0f};

    bool m_autoStart = false;
    int m_timer = 0;
    int m_retryTimer = 0;
    int m_sampleRate = 0;
    QDateTime m_startTime;
    QSettings m_settings;
    QString m_filename;
    QString m_lastSoloFile;
    QString m_lastSessionFile;
    qint64 m_takeLimitFrames = kDefaultTakeLimitFrames;

    RingBuffer *m_soloRing = nullptr;
    RingBuffer *m_sessionRing = nullptr;
    // Replaced by a fresh take when a stopped track has to wait for the disk (only while the audio
    // thread is out of them, before the flag hands them over again).
    std::unique_ptr<RecordingTake> m_soloTake;
    std::unique_ptr<RecordingTake> m_sessionTake;
    std::vector<PendingTrack> m_pending;
    QString m_saveError;
    // Used by whoever owns the rings at the time: the audio thread while recording, else the GUI.
    std::unique_ptr<short[]> m_scratch;

    ItemFeed<SignalAnalyserItem> m_analyser;
};
