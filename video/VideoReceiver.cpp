#include "VideoReceiver.h"

#include "Participant.h"
#include "SessionManager.h"
#include "VideoEncoder.h"
#include "VideoProvider.h"

#include <QNetworkDatagram>

VideoReceiver::VideoReceiver(Participant *participant, SessionManager *session)
    : QThread(participant)
    , m_participant(participant)
    , m_session(session)
    , m_decoder(new VideoEncoder(this))
{
}

VideoReceiver::~VideoReceiver()
{
    delete m_decoder;
}

bool VideoReceiver::receive(const QByteArray &datagram)
{
    const auto result = m_assembler.add(datagram.constData(), datagram.size());
    if (m_assembler.lostFrames() != m_lostSeen) {
        m_lostSeen = m_assembler.lostFrames();
        m_waitForKeyFrame = true;
    }
    if (result != VideoFrameAssembler::Complete)
        return false;

    QImage image;
    switch (m_assembler.frameType()) {
    case VideoJpeg:
        image = m_decoder->decode(m_assembler.frame(), VideoEncoder::Jpeg);
        break;
    case VideoH264:
        if (m_waitForKeyFrame && !VideoEncoder::isKeyFrame(m_assembler.frame())) {
            ++m_skipped;
            return false;
        }
        // The decoder takes a picture after a missing one for whole, and shows it damaged.
        if (m_frameNumbers.next(m_assembler.frame()) == H264FrameNumbers::Gap) {
            m_waitForKeyFrame = true;
            ++m_skipped;
            return false;
        }
        m_waitForKeyFrame = false;
        image = m_decoder->decode(m_assembler.frame(), VideoEncoder::H264);
        // A picture that did not decode cleanly leaves the pictures that refer to it damaged.
        if (image.isNull()) {
            m_waitForKeyFrame = true;
            ++m_skipped;
        }
        break;
    default:
        break;
    }
    if (image.isNull())
        return false;

    // The hand-over to the provider happens here, on this thread, not in the audio callback:
    // moving a frame can free the one it pushes out, and the callback must not free.
    m_participant->enqueueInputFrame(QVideoFrame(image));
    VideoProvider *provider = m_participant->videoProvider();
    while (m_participant->hasInputFrames())
        provider->enqueueInputFrame(m_participant->dequeueInputFrame());
    return true;
}

void VideoReceiver::run()
{
    if (isInterruptionRequested())
        return;
    while (m_session->activeSession()) {
        while (m_participant->hasInputFramesBuffers() && !isInterruptionRequested())
            receive(m_participant->dequeueInputFrameBuffer().data());
        QThread::usleep(kSweepMicroseconds);
        if (isInterruptionRequested())
            return;
    }
}
