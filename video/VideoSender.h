#pragma once

#include <QThread>

class Participant;
class SessionManager;
class VideoEncoder;

// The thread that encodes the local frames queued for one peer and sends them to it as 1500-byte
// video datagrams, paced, with a keep-alive about once a second. It ends by itself when the
// session ends or the peer is no longer connected, or when interruption is requested.
class VideoSender : public QThread
{
    Q_OBJECT

public:
    static constexpr int kFragmentPauseMicroseconds = 750;
    static constexpr int kKeepAliveMilliseconds = 1000;

    VideoSender(Participant *participant, SessionManager *session);
    ~VideoSender() override;

    // Sends one encoded frame to the peer as paced fragments; the number of datagrams sent.
    int sendFrame(const QByteArray &payload, int codecType);

protected:
    void run() override;

private:
    void sendKeepAlive();

    Participant *m_participant;
    SessionManager *m_session;
    VideoEncoder *m_encoder;
};
