#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QVideoFrame>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Turns one video frame into one compressed payload (JPEG through Qt, H.264 through FFmpeg's
// libx264) and one payload back into an RGB32 picture.
//
// An instance takes one role for its life: the first H.264 encode makes it an encoder, the first
// H.264 decode a decoder, and it refuses the other (JPEG needs no role). An instance is used by
// one thread only.
//
// Payloads come from the network: a JPEG's dimensions are checked before it is decoded and the
// H.264 decoder has a pixel limit, so a forged frame cannot make us allocate without bound.
class VideoEncoder : public QObject
{
    Q_OBJECT

public:
    enum Type { Jpeg = 0, H264 = 1 };

    static constexpr int kMaxWidth = 4096;
    static constexpr int kMaxHeight = 4096;
    static constexpr qint64 kMaxPixels = 4096LL * 2304;
    static constexpr int kJpegQuality = 30;
    // An encoder that failed to start is tried again after this long (ms) for the same frames.
    static constexpr int kRetryInterval = 1000;

    explicit VideoEncoder(QObject *parent = nullptr);
    ~VideoEncoder() override;

    // Empty when there is nothing to send (unknown type, a frame that cannot be encoded).
    QByteArray encode(const QVideoFrame &frame, int type);
    // Null when nothing was decoded.
    QImage decode(const QByteArray &payload, int type);

    bool isEncoder() const { return m_encoderRole; }
    bool isDecoder() const { return m_decoderRole; }
    bool hardware() const { return m_hardware; }
    int frameCounter() const { return m_frameCounter; }

    // Whether an H.264 payload holds an instantaneous decoder refresh picture, from which
    // decoding can start over after a loss.
    static bool isKeyFrame(const QByteArray &payload);

protected:
    // Opens the chosen encoder (FFmpeg's avcodec_open2): the one step that may fail for reasons
    // of the moment rather than of the frame.
    virtual int openEncoder(AVCodecContext *context, const AVCodec *codec);

private:
    struct FrameKey {
        QVideoFrame::PixelFormat format = QVideoFrame::Format_Invalid;
        int width = -1;
        int height = -1;
        bool operator==(const FrameKey &other) const
        {
            return format == other.format && width == other.width && height == other.height;
        }
        bool operator!=(const FrameKey &other) const { return !(*this == other); }
    };

    QByteArray encodeJpg(const QVideoFrame &frame);
    QImage decodeJpg(const QByteArray &payload);
    QByteArray encodeH264(const QVideoFrame &frame);
    QImage decodeH264(const QByteArray &payload);
    bool initializeEncoder(const QVideoFrame &frame);
    bool initializeDecoder();
    void freeEncoderResources();
    void freeDecoderResources();
    bool convertInto(const QVideoFrame &frame);
    QImage toImage(const AVFrame *frame);
    void log(const QString &line) const;
    // Logs why the encoder could not start, once for each reason until it starts; returns false.
    bool encoderFailed(const QString &line);

    bool m_encoderRole = false;
    bool m_decoderRole = false;
    bool m_hardware = false;
    FrameKey m_key;
    FrameKey m_failedKey;        // the last key whose initialisation failed
    QElapsedTimer m_failedSince; // since that failure; the same key is tried again after kRetryInterval
    QString m_failure;           // the failure last logged, not logged again until the encoder starts
    int m_frameCounter = 0;
    int m_sourceFormat = -1; // AVPixelFormat of the frame key

    const AVCodec *m_codec = nullptr;
    AVCodecContext *m_encoder = nullptr;
    AVPacket *m_encodePacket = nullptr;
    AVFrame *m_encodeFrame = nullptr;
    SwsContext *m_encodeScaler = nullptr;

    AVCodecContext *m_decoder = nullptr;
    AVPacket *m_decodePacket = nullptr;
    AVFrame *m_decodedFrame = nullptr;
    SwsContext *m_decodeScaler = nullptr;
    int m_decodeWidth = -1;
    int m_decodeHeight = -1;
    int m_decodeFormat = -1;
};
