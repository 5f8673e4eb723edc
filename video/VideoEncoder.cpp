#include "VideoEncoder.h"

#include "Controller.h"
#include "Logger.h"
#include "SettingsManager.h"
#include "VideoFrameCopy.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace {

AVPixelFormat sourceFormatOf(QVideoFrame::PixelFormat format)
{
    switch (format) {
    case QVideoFrame::Format_RGB32:
    case QVideoFrame::Format_ARGB32: // what the camera choice may take; alpha is ignored
        return AV_PIX_FMT_BGRA;
    case QVideoFrame::Format_YUV420P:
        return AV_PIX_FMT_YUV420P;
    case QVideoFrame::Format_UYVY:
        return AV_PIX_FMT_UYVY422;
    case QVideoFrame::Format_YUYV:
        return AV_PIX_FMT_YUYV422;
    default:
        return AV_PIX_FMT_NONE;
    }
}

bool hardwareEncodingWanted()
{
    Controller *controller = Controller::instance();
    return controller && controller->settingsManager() && controller->settingsManager()->hardwareVideoEncoding();
}

} // namespace

VideoEncoder::VideoEncoder(QObject *parent)
    : QObject(parent)
{
    // FFmpeg reports every damaged picture on standard error; pictures come from the network,
    // so a peer could fill it. Our own log lines say what matters.
    static const bool quiet = (av_log_set_level(AV_LOG_FATAL), true);
    Q_UNUSED(quiet);
}

VideoEncoder::~VideoEncoder()
{
    freeEncoderResources();
    freeDecoderResources();
}

void VideoEncoder::log(const QString &line) const
{
    Logger::instance()->setConsole(line);
}

QByteArray VideoEncoder::encode(const QVideoFrame &frame, int type)
{
    switch (type) {
    case H264:
        return encodeH264(frame);
    case Jpeg:
        return encodeJpg(frame);
    default:
        return QByteArray();
    }
}

QImage VideoEncoder::decode(const QByteArray &payload, int type)
{
    switch (type) {
    case H264:
        return decodeH264(payload);
    case Jpeg:
        return decodeJpg(payload);
    default:
        return QImage();
    }
}

QByteArray VideoEncoder::encodeJpg(const QVideoFrame &frame)
{
    // Through an even-sized copy with planes read at their own strides, as for H.264: Qt's
    // conversion misplaces the chroma of odd-sized planar frames.
    const QImage image = VideoFrameCopy::owned(frame).image();
    if (image.isNull())
        return QByteArray();
    QByteArray payload;
    QBuffer buffer(&payload);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setQuality(kJpegQuality);
    if (!writer.write(image))
        return QByteArray();
    return payload;
}

QImage VideoEncoder::decodeJpg(const QByteArray &payload)
{
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPG");
    // The header's dimensions decide the allocation: checked before anything is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxWidth || size.height() > kMaxHeight
        || qint64(size.width()) * size.height() > kMaxPixels)
        return QImage();
    QImage image;
    if (!reader.read(&image))
        return QImage();
    return image.convertToFormat(QImage::Format_RGB32);
}

QByteArray VideoEncoder::encodeH264(const QVideoFrame &frame)
{
    const FrameKey key{frame.pixelFormat(), frame.width(), frame.height()};
    if (!m_encoderRole || key != m_key) {
        // A failure to start is tried again, but at most once a second and silently, unless it
        // fails for another reason: a one-off failure must not leave the peer without video for
        // the rest of the session, nor a camera stream of unusable frames log every frame.
        const bool retry = key == m_failedKey;
        if (retry && m_failedSince.isValid() && m_failedSince.elapsed() < kRetryInterval)
            return QByteArray();
        if (!retry)
            log(QStringLiteral("VideoEncoder - Initializing encoder"));
        if (!initializeEncoder(frame)) {
            m_failedKey = key;
            m_failedSince.start();
            return QByteArray();
        }
        m_failedKey = FrameKey();
        m_failure.clear();
    }

    if (av_frame_make_writable(m_encodeFrame) < 0) {
        log(QStringLiteral("VideoEncoder - Frame is not writable"));
        return QByteArray();
    }
    // The encoder reads only its own frame: the input is converted into it and unmapped before
    // the encoder sees anything.
    if (!convertInto(frame))
        return QByteArray();
    m_encodeFrame->pts = m_frameCounter++;

    if (avcodec_send_frame(m_encoder, m_encodeFrame) < 0) {
        log(QStringLiteral("VideoEncoder - Error sending a frame for encoding"));
        return QByteArray();
    }
    QByteArray payload;
    for (;;) {
        const int ret = avcodec_receive_packet(m_encoder, m_encodePacket);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            log(QStringLiteral("VideoEncoder - Error during encoding"));
            break;
        }
        payload = QByteArray(reinterpret_cast<const char *>(m_encodePacket->data), m_encodePacket->size);
        av_packet_unref(m_encodePacket);
    }
    return payload;
}

bool VideoEncoder::convertInto(const QVideoFrame &frame)
{
    QVideoFrame mapped(frame);
    if (!mapped.map(QAbstractVideoBuffer::ReadOnly))
        return false;
    // Planes are read with their own strides, and only as far as they reach: a padded, split or
    // short frame neither breaks the conversion nor reads past its buffer.
    if (!VideoFrameCopy::planesFit(mapped)) {
        mapped.unmap();
        return false;
    }
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    for (int p = 0; p < mapped.planeCount() && p < 4; ++p) {
        planes[p] = mapped.bits(p);
        strides[p] = mapped.bytesPerLine(p);
    }
    const int width = m_encoder->width;
    const int height = m_encoder->height;
    if (m_sourceFormat == AV_PIX_FMT_YUV420P) {
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? width : width / 2;
            const int h = p == 0 ? height : height / 2;
            av_image_copy_plane(m_encodeFrame->data[p], m_encodeFrame->linesize[p], planes[p], strides[p], w, h);
        }
    } else {
        sws_scale(m_encodeScaler, planes, strides, 0, height, m_encodeFrame->data, m_encodeFrame->linesize);
    }
    mapped.unmap();
    return true;
}

bool VideoEncoder::initializeEncoder(const QVideoFrame &frame)
{
    m_encoderRole = false;
    m_key = FrameKey{frame.pixelFormat(), frame.width(), frame.height()};
    m_frameCounter = 0;
    const AVPixelFormat source = sourceFormatOf(frame.pixelFormat());
    if (source == AV_PIX_FMT_NONE)
        return false;
    m_sourceFormat = source;
    if (m_decoderRole)
        return encoderFailed(QStringLiteral("VideoEncoder - Cannot initialise as encoder. It has already been initialised as decoder."));
    // 4:2:0 needs even sizes: an odd last column or row is left out.
    const int width = frame.width() & ~1;
    const int height = frame.height() & ~1;
    if (width < 2 || height < 2 || width > kMaxWidth || height > kMaxHeight)
        return false;

    if (hardwareEncodingWanted()) {
        // This platform's FFmpeg has no such encoder; the lookup fails and libx264 is used.
        m_codec = avcodec_find_encoder_by_name("h264_videotoolbox");
        m_hardware = m_codec != nullptr;
    }
    if (!m_codec) {
        m_codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        m_hardware = false;
    }
    if (!m_codec)
        return encoderFailed(QStringLiteral("VideoEncoder - Unable to find codec"));

    freeEncoderResources();
    m_encoder = avcodec_alloc_context3(m_codec);
    if (!m_encoder)
        return encoderFailed(QStringLiteral("VideoEncoder - Could not allocate video codec context"));
    m_encodePacket = av_packet_alloc();
    if (!m_encodePacket)
        return encoderFailed(QStringLiteral("VideoEncoder - Couldn't alloc packet"));
    m_encoder->bit_rate = m_hardware ? 2000000 : 1000000;
    m_encoder->width = width;
    m_encoder->height = height;
    m_encoder->time_base = AVRational{1, 30};
    m_encoder->framerate = AVRational{30, 1};
    m_encoder->gop_size = 12;
    m_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    av_opt_set(m_encoder->priv_data, "preset", "medium", 0);
    av_opt_set(m_encoder->priv_data, "tune", "zerolatency", 0);
    if (openEncoder(m_encoder, m_codec) < 0)
        return encoderFailed(QStringLiteral("VideoEncoder - Couldn't open codec"));
    m_encodeFrame = av_frame_alloc();
    if (!m_encodeFrame)
        return encoderFailed(QStringLiteral("VideoEncoder - Could not allocate video frame"));
    m_encodeFrame->format = m_encoder->pix_fmt;
    m_encodeFrame->width = width;
    m_encodeFrame->height = height;
    if (av_frame_get_buffer(m_encodeFrame, 0) < 0)
        return encoderFailed(QStringLiteral("VideoEncoder - Could not allocate the video frame data"));
    if (source != AV_PIX_FMT_YUV420P) {
        m_encodeScaler = sws_getContext(width, height, source, width, height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_encodeScaler)
            return encoderFailed(QStringLiteral("VideoEncoder - Impossible to create scale context for the conversion"));
    }
    m_encoderRole = true;
    log(QStringLiteral("VideoEncoder - Initialized as encoder"));
    return true;
}

int VideoEncoder::openEncoder(AVCodecContext *context, const AVCodec *codec)
{
    return avcodec_open2(context, codec, nullptr);
}

bool VideoEncoder::encoderFailed(const QString &line)
{
    if (line != m_failure)
        log(line);
    m_failure = line;
    return false;
}

void VideoEncoder::freeEncoderResources()
{
    avcodec_free_context(&m_encoder);
    av_packet_free(&m_encodePacket);
    av_frame_free(&m_encodeFrame);
    sws_freeContext(m_encodeScaler);
    m_encodeScaler = nullptr;
}

bool VideoEncoder::initializeDecoder()
{
    if (m_encoderRole) {
        log(QStringLiteral("VideoEncoder - Cannot initialise as decoder. It has already been initialised as encoder"));
        return false;
    }
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        log(QStringLiteral("VideoEncoder - Decoding codec not found"));
        return false;
    }
    freeDecoderResources();
    m_decoder = avcodec_alloc_context3(codec);
    if (!m_decoder) {
        log(QStringLiteral("VideoEncoder - Could not allocate video decoding codec context"));
        return false;
    }
    // A forged stream must not make the decoder allocate without bound.
    m_decoder->max_pixels = kMaxPixels;
    // Each payload is one whole picture and is shown at once: no reordering delay, and no frame
    // threads (each would hold a picture back).
    m_decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_decoder->thread_count = 1;
    // A damaged picture is an error, not something to conceal: without a frame number on the
    // wire, a late fragment of the previous frame can complete the wrong one.
    m_decoder->err_recognition |= AV_EF_EXPLODE;
    m_decodePacket = av_packet_alloc();
    if (!m_decodePacket) {
        log(QStringLiteral("VideoEncoder - Couldn't alloc av packet"));
        return false;
    }
    if (avcodec_open2(m_decoder, codec, nullptr) < 0) {
        log(QStringLiteral("VideoEncoder - Couldn't open decoding codec"));
        return false;
    }
    m_decodedFrame = av_frame_alloc();
    if (!m_decodedFrame) {
        log(QStringLiteral("VideoEncoder - Couldn't allocate video frame"));
        return false;
    }
    m_decoderRole = true;
    log(QStringLiteral("VideoEncoder - Initialized as decoder"));
    return true;
}

void VideoEncoder::freeDecoderResources()
{
    avcodec_free_context(&m_decoder);
    av_packet_free(&m_decodePacket);
    av_frame_free(&m_decodedFrame);
    sws_freeContext(m_decodeScaler);
    m_decodeScaler = nullptr;
    m_decodeWidth = m_decodeHeight = m_decodeFormat = -1;
}

QImage VideoEncoder::decodeH264(const QByteArray &payload)
{
    if (!m_decoderRole) {
        log(QStringLiteral("VideoEncoder - Initialising decoder"));
        initializeDecoder();
        if (!m_decoderRole)
            return QImage();
    }
    if (payload.isEmpty())
        return QImage();

    // The payload is one whole encoded picture, sent as one packet: the decoder gives back this
    // picture now, not with the next payload. The packet's own buffer carries the padding the
    // decoder may read past the end.
    if (av_new_packet(m_decodePacket, payload.size()) < 0)
        return QImage();
    std::memcpy(m_decodePacket->data, payload.constData(), size_t(payload.size()));
    const int sent = avcodec_send_packet(m_decoder, m_decodePacket);
    av_packet_unref(m_decodePacket);
    if (sent < 0) {
        log(QStringLiteral("VideoEncoder - Error sending a packet for decoding"));
        return QImage();
    }
    QImage result;
    for (;;) {
        const int ret = avcodec_receive_frame(m_decoder, m_decodedFrame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            log(QStringLiteral("VideoEncoder - Error during decoding"));
            break;
        }
        const bool damaged = m_decodedFrame->decode_error_flags != 0
            || (m_decodedFrame->flags & AV_FRAME_FLAG_CORRUPT);
        const QImage image = damaged ? QImage() : toImage(m_decodedFrame);
        if (!image.isNull())
            result = image;
        av_frame_unref(m_decodedFrame);
    }
    return result;
}

QImage VideoEncoder::toImage(const AVFrame *frame)
{
    if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxWidth || frame->height > kMaxHeight)
        return QImage();
    // The scaler follows the picture's own format: a stream may carry another chroma layout,
    // whose planes a 4:2:0 scaler would read past.
    if (!m_decodeScaler || frame->width != m_decodeWidth || frame->height != m_decodeHeight
        || frame->format != m_decodeFormat) {
        sws_freeContext(m_decodeScaler);
        m_decodeScaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                                        frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
        m_decodeWidth = frame->width;
        m_decodeHeight = frame->height;
        m_decodeFormat = frame->format;
        if (!m_decodeScaler) {
            log(QStringLiteral("VideoEncoder - Impossible to create scale context for the conversion"));
            return QImage();
        }
    }
    // BGRA bytes are RGB32 on a little-endian machine; the image owns its pixels.
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    if (image.isNull()) {
        log(QStringLiteral("VideoEncoder - Could not allocate destination image"));
        return QImage();
    }
    uint8_t *destination[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    sws_scale(m_decodeScaler, frame->data, frame->linesize, 0, frame->height, destination, strides);
    return image;
}

bool VideoEncoder::isKeyFrame(const QByteArray &payload)
{
    const auto *bytes = reinterpret_cast<const uchar *>(payload.constData());
    const int size = payload.size();
    for (int i = 0; i + 3 < size; ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if ((bytes[i + 3] & 0x1f) == 5)
                return true;
            i += 2;
        }
    }
    return false;
}
