#pragma once

#include "H264FrameNumbers.h"
#include "VideoFrameAssembler.h"

#include <QThread>

class Participant;
class SessionManager;
class VideoEncoder;

// The thread that reassembles one peer's video datagrams, decodes the frames and hands the
// pictures to the peer's video provider. It runs until the session ends or interruption is
// requested.
//
// After a lost or damaged H.264 frame the pictures that follow refer to what was lost: they are
// skipped until the next key frame, which the decoder can start over from. A frame lost with all
// its datagrams shows only as a gap in the stream's frame numbers. Nothing that fails to decode
// cleanly is shown.
class VideoReceiver : public QThread
{
    Q_OBJECT

public:
    static constexpr int kSweepMicroseconds = 2000;

    VideoReceiver(Participant *participant, SessionManager *session);
    ~VideoReceiver() override;

    // Takes one datagram; true when it completed a picture that went to the participant.
    bool receive(const QByteArray &datagram);
    qint64 skippedFrames() const { return m_skipped; }
    qint64 lostFrames() const { return m_assembler.lostFrames(); }

protected:
    void run() override;

private:
    Participant *m_participant;
    SessionManager *m_session;
    VideoEncoder *m_decoder;
    VideoFrameAssembler m_assembler;
    H264FrameNumbers m_frameNumbers;
    qint64 m_lostSeen = 0;
    bool m_waitForKeyFrame = false;
    qint64 m_skipped = 0;
};
