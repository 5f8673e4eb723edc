/*
 * Plays sounds from a fixed slot table shared by two threads. play() finds a sound's slot by name
 * or loads the file into an unused one, records a claim and posts Start in the slot's atomic
 * request; stop() withdraws a claim and posts Stop once none remains. processInterleaved() takes
 * the request, then writes samples and counts passes. setSampleRate() has to come before a sound's
 * first play() for the rate to reach its file.
 */
#include "AudioPlayer.h"

#include "AudioFile.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Saturated to 16 bits; NaN, which no clamp catches and whose conversion is undefined, is silence.
short toSample(float value)
{
    if (std::isnan(value))
        return 0;
    // Clamped before the cast: a sample of 1.0 at volume 2 arrives as 65534 and leaves as 32767.
    return static_cast<short>(std::clamp(value, -32768.0f, 32767.0f));
}

} // namespace

AudioPlayer::AudioPlayer(QObject *parent)
    : QObject(parent)
{
}

AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::setSampleRate(int sampleRate)
{
    m_sampleRate = sampleRate;
}

QString AudioPlayer::rewrite(const QString &filename)
{
    QString name = filename;
    // QFile knows resources by the ":/" form, so "qrc:/a.wav" becomes ":/a.wav". Lookups go
    // through here too, which lets both spellings reach one slot.
    if (name.startsWith(QLatin1String("qrc:/")))
        name.replace(QLatin1String("qrc:/"), QLatin1String(":/"));
    return name;
}

const AudioPlayer::SoundSlot *AudioPlayer::findSlot(const QString &name) const
{
    for (const SoundSlot &slot : m_slots) {
        if (slot.used && slot.name == name)
            return &slot;
    }
    return nullptr;
}

AudioPlayer::SoundSlot *AudioPlayer::findSlot(const QString &name)
{
    return const_cast<SoundSlot *>(static_cast<const AudioPlayer *>(this)->findSlot(name));
}

bool AudioPlayer::slotBusy(const SoundSlot &slot)
{
    // A posted request outranks the playing flag, which stays stale until the audio thread takes
    // the request. After a stop the slot therefore counts as idle at once, and a play() before the
    // next block replaces the Stop with a Start.
    const int request = slot.request.load(std::memory_order_acquire);
    if (request == Start)
        return true;
    if (request == Stop)
        return false;
    return slot.playing.load(std::memory_order_acquire) != 0;
}

void AudioPlayer::claim(SoundSlot &slot, QObject *owner)
{
    if (!owner) {
        slot.anonymousClaim = true;
        return;
    }
    // An owner holds at most one claim, so one stop() undoes several play() calls made for it.
    for (const SoundSlot::Claim &existing : qAsConst(slot.owners)) {
        if (existing.owner == owner)
            return;
    }
    const QString name = slot.name;
    const QMetaObject::Connection watch = connect(owner, &QObject::destroyed, this, [this, name](QObject *gone) {
        if (SoundSlot *s = findSlot(name))
            release(*s, gone);
    });
    slot.owners.append({owner, watch});
}

void AudioPlayer::release(SoundSlot &slot, QObject *owner)
{
    if (owner) {
        // While destroyed() is delivered the owner's QPointer already reads null, so entries are
        // matched by the connection's sender as well as by pointer.
        for (int i = slot.owners.size() - 1; i >= 0; --i) {
            const SoundSlot::Claim &c = slot.owners.at(i);
            if (!c.owner || c.owner == owner) {
                disconnect(c.watch);
                // Walking backwards keeps the indexes still to be visited valid after a removal.
                slot.owners.remove(i);
            }
        }
    } else {
        slot.anonymousClaim = false;
    }
    // This may post Stop for a sound that already ended by itself; the audio thread then clears a
    // flag that is already 0.
    if (slot.owners.isEmpty() && !slot.anonymousClaim)
        slot.request.store(Stop, std::memory_order_release);
}

void AudioPlayer::dropClaims(SoundSlot &slot)
{
    // Without the disconnect, the end of a former owner would still run release() against a later
    // run of the sound.
    for (const SoundSlot::Claim &c : qAsConst(slot.owners))
        disconnect(c.watch);
    slot.owners.clear();
    slot.anonymousClaim = false;
}

void AudioPlayer::play(const QString &filename, float volume)
{
    play(filename, volume, 0);
}

void AudioPlayer::play(const QString &filename, float volume, int repetitions)
{
    play(filename, volume, repetitions, nullptr);
}

void AudioPlayer::play(const QString &filename, float volume, int repetitions, QObject *owner)
{
    const QString name = rewrite(filename);

    if (SoundSlot *slot = findSlot(name)) {
        // A sound that plays keeps its pass count; only its volume follows the new request.
        if (!slotBusy(*slot)) {
            // The claims of the previous run ended with it.
            dropClaims(*slot);
            // Relaxed is enough here: the release store of the request publishes the count to the
            // audio thread's acquiring exchange.
            slot->requestedRepetitions.store(repetitions, std::memory_order_relaxed);
            slot->request.store(Start, std::memory_order_release);
        }
        claim(*slot, owner);
        slot->volume.store(volume, std::memory_order_relaxed);
        return;
    }

    SoundSlot *free = nullptr;
    for (SoundSlot &slot : m_slots) {
        if (!slot.used) {
            free = &slot;
            break;
        }
    }
    if (!free) {
        // The table keeps its ten sounds for the player's life.
        std::fprintf(stderr, "No free sound slot for \"%s\"\n", qPrintable(name));
        return;
    }

    auto *file = new AudioFile(this);
    file->setSampleRate(m_sampleRate);
    if (name.startsWith(QLatin1String(":/"))) {
        QFile resource(name);
        QByteArray bytes;
        if (resource.open(QIODevice::ReadOnly))
            bytes = resource.readAll();
        file->load(name, bytes);
    } else {
        file->load(name);
    }

    // A slot is filled only after this check, so a failed load uses none up and the next play()
    // tries the file again.
    if (file->frames() < 1) {
        std::fprintf(stderr, "Failed to load file with name \"%s\"\n", qPrintable(name));
        delete file;
        return;
    }

    free->used = true;
    free->file = file;
    // claim() copies the name for its destroyed() watch, so it has to be set before that call.
    free->name = name;
    free->frames = file->frames();
    free->volume.store(volume, std::memory_order_relaxed);
    free->requestedRepetitions.store(repetitions, std::memory_order_relaxed);
    claim(*free, owner);
    // Published last: the audio thread sees the filled slot together with the request.
    free->request.store(Start, std::memory_order_release);
}

void AudioPlayer::stop(const QString &filename)
{
    stop(filename, nullptr);
}

void AudioPlayer::stop(const QString &filename, QObject *owner)
{
    if (SoundSlot *slot = findSlot(rewrite(filename)))
        release(*slot, owner);
}

bool AudioPlayer::isPlaying(const QString &filename) const
{
    const SoundSlot *slot = findSlot(rewrite(filename));
    return slot && slotBusy(*slot);
}

int AudioPlayer::playedCount(const QString &filename) const
{
    const SoundSlot *slot = findSlot(rewrite(filename));
    return slot ? slot->playedCount.load(std::memory_order_acquire) : -1;
}

int AudioPlayer::usedSlots() const
{
    return static_cast<int>(std::count_if(std::begin(m_slots), std::end(m_slots),
                                          [](const SoundSlot &slot) { return slot.used; }));
}

void AudioPlayer::processInterleaved(short *output, unsigned int frames)
{
    for (SoundSlot &slot : m_slots) {
        // The exchange takes the request and clears it in one step, so it is acted on once; one
        // posted later waits for the next block.
        const int request = slot.request.exchange(None, std::memory_order_acq_rel);
        if (request == Start) {
            slot.position = 0;
            slot.repetitions = slot.requestedRepetitions.load(std::memory_order_relaxed);
            slot.playedCount.store(0, std::memory_order_relaxed);
            slot.playing.store(1, std::memory_order_release);
        } else if (request == Stop) {
            slot.playing.store(0, std::memory_order_release);
        }

        // Tested after the request is handled, so starts and stops take effect even in a call
        // without an output buffer.
        if (!slot.playing.load(std::memory_order_relaxed) || !output)
            continue;

        const AudioFile *file = slot.file;
        for (unsigned int j = 0; j < frames; ++j) {
            float left = 0.0f;
            float right = 0.0f;
            file->read(slot.position, &left, &right);
            ++slot.position;

            const float volume = slot.volume.load(std::memory_order_relaxed);
            // Saturated so that a volume above 1 cannot overflow the conversion, and silent where
            // the volume or the file gives no number at all (NaN, or silence times infinity).
            output[2 * j] = toSample(left * 32767.0f * volume);
            output[2 * j + 1] = toSample(right * 32767.0f * volume);

            if (slot.position >= slot.frames) {
                slot.position = 0;
                // Zero repetitions loops without end and leaves playedCount at 0; a negative
                // number loops too but counts its passes.
                if (slot.repetitions != 0) {
                    const int done = slot.playedCount.load(std::memory_order_relaxed) + 1;
                    slot.playedCount.store(done, std::memory_order_relaxed);
                    // With 100 frames, 2 repetitions and blocks of 128, the first block completes
                    // one pass and leaves position at 28. The second pass ends after 72 frames of
                    // the next block, and the break leaves the other 56 frames as they were.
                    if (slot.repetitions > 0 && done >= slot.repetitions) {
                        slot.playing.store(0, std::memory_order_release);
                        break;
                    }
                }
            }
        }
    }
}
