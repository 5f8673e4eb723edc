#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <atomic>

class AudioFile;

// Plays the user interface's short sounds through the audio device. A sound is decoded once into
// one of ten fixed slots and stays there for the player's life; the audio callback writes the
// playing slots into every output block.
//
// A sound belongs to whoever started it: while several parts of the window play the same sound
// (an invitation's ringtone and the settings' preview of it, two invitations one after the other),
// a stop from one of them only withdraws its own claim, and the sound ends when no claim is left.
// An owner that goes away withdraws its claim with it. Calls without an owner share one claim.
//
// Threads: the GUI thread fills a slot while nothing may play from it, then only posts requests
// (start, stop) and changes the volume, all through atomics. The audio thread alone owns the play
// position: it picks up the posted request at the start of a block, so a restart right after a
// stop can never race a block that is still playing the slot.
class AudioPlayer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kSlotCount = 10;

    explicit AudioPlayer(QObject *parent = nullptr);
    ~AudioPlayer() override;

    void setSampleRate(int sampleRate);
    int sampleRate() const { return m_sampleRate; }

    // Audio thread: writes the playing sounds over frames of interleaved stereo 16-bit output.
    void processInterleaved(short *output, unsigned int frames);

    // For the GUI thread and tests: whether the sound of that name plays or is about to start.
    bool isPlaying(const QString &filename) const;
    // Passes completed since the sound's last start; -1 when no slot holds it.
    int playedCount(const QString &filename) const;
    // Number of slots holding a sound.
    int usedSlots() const;

public slots:
    void play(const QString &filename, float volume, int repetitions);
    void play(const QString &filename, float volume);
    void stop(const QString &filename);
    // The same for a sound started on behalf of owner.
    void play(const QString &filename, float volume, int repetitions, QObject *owner);
    void stop(const QString &filename, QObject *owner);

private:
    enum Request { None = 0, Start = 1, Stop = 2 };

    struct SoundSlot
    {
        // GUI thread only; set once, before the first request reaches the audio thread.
        bool used = false;
        QString name;
        AudioFile *file = nullptr;
        int frames = 0;
        // Who asked for the sound since it last started; GUI thread only.
        struct Claim
        {
            QPointer<QObject> owner;
            QMetaObject::Connection watch;
        };
        QVector<Claim> owners;
        bool anonymousClaim = false;

        // Posted by the GUI thread, taken by the audio thread at the start of a block.
        std::atomic<int> request{None};
        std::atomic<int> requestedRepetitions{0};
        std::atomic<float> volume{0.0f};

        // Written by the audio thread only.
        std::atomic<int> playing{0};
        std::atomic<int> playedCount{0};
        int position = 0;
        int repetitions = 0;
    };

    static QString rewrite(const QString &filename);
    const SoundSlot *findSlot(const QString &name) const;
    SoundSlot *findSlot(const QString &name);
    static bool slotBusy(const SoundSlot &slot);
    void claim(SoundSlot &slot, QObject *owner);
    // Withdraws owner's claim (null: the shared one); stops the sound when none is left.
    void release(SoundSlot &slot, QObject *owner);
    void dropClaims(SoundSlot &slot);

    int m_sampleRate = 0;
    SoundSlot m_slots[kSlotCount];
};
