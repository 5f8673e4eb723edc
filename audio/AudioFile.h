#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <sndfile.h>

#include <vector>

// One sound held wholly in memory as two channels of float samples at a chosen rate. It decodes a
// sound file from disk or from bytes in memory (a resource), converts it once to the target rate,
// brings each channel to full scale and then serves single frames; reading a frame is cheap and
// allocation-free, so the audio thread may read a model that nobody changes any more.
class AudioFile : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int sampleRate READ sampleRate WRITE setSampleRate NOTIFY sampleRateChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString info READ info CONSTANT)
    Q_PROPERTY(bool readOnly READ readOnly CONSTANT)
    Q_PROPERTY(int size READ size NOTIFY framesChanged)
    Q_PROPERTY(int duration READ duration NOTIFY framesChanged)
    Q_PROPERTY(int frames READ frames NOTIFY framesChanged)
    Q_PROPERTY(int channels READ channels NOTIFY channelsChanged)

public:
    explicit AudioFile(QObject *parent = nullptr);
    ~AudioFile() override;

    int sampleRate() const { return m_sampleRate; }
    void setSampleRate(int sampleRate);
    QString name() const;
    QString info() const;
    bool readOnly() const { return m_readOnly; }
    int size() const { return m_size; }
    int duration() const;
    int frames() const { return m_frames; }
    int channels() const { return m_channels; }

    // One frame; a mono model gives its sample on both outputs. Out of range: outputs untouched.
    void read(int frame, float *left, float *right) const
    {
        if (frame < 0 || frame >= static_cast<int>(m_left.size()))
            return;
        if (m_channels == 1) {
            *left = m_left[frame];
            *right = m_left[frame];
            return;
        }
        if (frame >= static_cast<int>(m_right.size()))
            return;
        *left = m_left[frame];
        *right = m_right[frame];
    }

    const std::vector<float> &left() const { return m_left; }
    const std::vector<float> &right() const { return m_right; }

    // Virtual I/O over the bytes of a memory load, handed to libsndfile with the model as user data.
    static sf_count_t vfget_filelen(void *userData);
    static sf_count_t vfseek(sf_count_t offset, int whence, void *userData);
    static sf_count_t vfread(void *buffer, sf_count_t count, void *userData);
    static sf_count_t vfwrite(const void *buffer, sf_count_t count, void *userData);
    static sf_count_t vftell(void *userData);

public slots:
    bool load(const QString &filename);
    bool load(const QString &name, const QByteArray &data);
    // A picture of a file of any length in at most maxFrames frames: each frame keeps the
    // strongest sample of its stretch of the file. Memory stays bounded by maxFrames however long
    // the take is; the model is for drawing, not for playing.
    bool loadPreview(const QString &filename, int maxFrames);
    bool save(const QString &filename);
    bool crop(float start, float end);

signals:
    void sampleRateChanged();
    void nameChanged();
    void framesChanged();
    void channelsChanged();
    void sizeChanged();

private:
    void setStoredName(const QString &name);
    void clearChannels();
    void decode(SNDFILE *file, const SF_INFO &info);
    // Decodes an opened file and closes it; false (and the model empty) when it could not be opened.
    bool decodeAndClose(SNDFILE *file, const SF_INFO &info);
    static void normalise(std::vector<float> &channel);

    QByteArray m_source;
    qint64 m_memoryPosition = 0;
    bool m_readOnly = false;
    int m_size = 0;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_frames = 0;
    QString m_name;
    std::vector<float> m_left;
    std::vector<float> m_right;
};
