/*
 * Drains one participant's queue of local frames on its own thread. run() encodes each frame,
 * sendFrame() cuts the result into fixed-size datagrams, and the participant sends them. Session
 * and connection are checked between drains of the queue, interruption also before each frame.
 */
#include "VideoSender.h"

#include "Participant.h"
#include "SessionManager.h"
#include "VideoEncoder.h"
#include "VideoPacket.h"

#include <QElapsedTimer>

VideoSender::VideoSender(Participant *participant, SessionManager *session)
    : QThread(participant)
    , m_participant(participant)
    , m_session(session)
    , m_encoder(new VideoEncoder(this))
{
}

VideoSender::~VideoSender()
{
    // run() uses the encoder, so the thread must have finished before this.
    delete m_encoder;
}

int VideoSender::sendFrame(const QByteArray &payload, int codecType)
{
    const int count = _VideoPacket::fragmentCount(payload.size());
    _VideoPacket packet;
    char datagram[_VideoPacket::kSize];
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        // A fragment that can't be made ends the frame early, and the count returned is then below
        // the fragment count.
        if (!_VideoPacket::makeFragment(payload.constData(), payload.size(), i, count,
                                        VideoCodecType(codecType), &packet))
            break;
        packet.toDatagram(datagram);
        m_participant->videoSend(datagram, _VideoPacket::kSize);
        ++sent;
        // Pacing: a burst of a whole frame would overrun small router and socket buffers.
        QThread::usleep(kFragmentPauseMicroseconds);
    }
    return sent;
}

void VideoSender::sendKeepAlive()
{
    const char datagram[_VideoPacket::kSize] = {};
    m_participant->videoSend(datagram, _VideoPacket::kSize);
}

void VideoSender::run()
{
    QElapsedTimer keepAlive;
    keepAlive.start();
    while (!isInterruptionRequested()) {
        if (!m_session->activeSession() || !m_participant->connected())
            break;
        while (m_participant->hasOutputFrames() && !isInterruptionRequested()) {
            // Read once per frame, so the encoding and the type in its packets agree.
            const bool h264 = m_participant->capability(Participant::H264Video);
            const QByteArray payload = m_encoder->encode(m_participant->dequeueOutputFrame(),
                                                         h264 ? VideoEncoder::H264 : VideoEncoder::Jpeg);
            sendFrame(payload, h264 ? VideoH264 : VideoJpeg);
        }
        // Reached only once the queue is empty, so a long drain delays the keep-alive.
        if (keepAlive.elapsed() > kKeepAliveMilliseconds) {
            sendKeepAlive();
            keepAlive.restart();
        }
        QThread::usleep(kFragmentPauseMicroseconds);
    }
}
