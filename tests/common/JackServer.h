#pragma once

#include "TiedProcess.h"

#include <QLockFile>
#include <QProcess>
#include <QString>
#include <QTemporaryFile>

#include <memory>

// A JACK server with the dummy driver (48000 Hz, 128 frames) for one test process. Without a name
// given, start() picks a free name from a small pool (see JackServer.cpp for why), so tests running
// side by side never share a server; name() is known once start() succeeded. makeDefault() points
// this process's JACK clients (and so the audio engine) at it.
class JackServer
{
public:
    explicit JackServer(const QString &name = QString());
    ~JackServer();
    JackServer(const JackServer &) = delete;
    JackServer &operator=(const JackServer &) = delete;

    // Starts jackd and waits until a client can connect, waiting up to a minute for a free place
    // when the machine already runs as many JACK servers as JACK allows. Returns false when it
    // did not come up.
    bool start(int captureChannels = 2, int playbackChannels = 2);
    void stop();
    // Sends jackd the signal (SIGTERM, SIGKILL, ...) and, unless it was SIGSTOP, waits until it
    // has ended.
    void signal(int signalNumber);
    // After the server ended: starts it again under the same name, with the same ports.
    bool startAgain();
    bool isRunning() const;
    QString name() const { return m_name; }
    // Sets JACK_DEFAULT_SERVER (and JACK_NO_AUDIO_RESERVATION) for this process.
    void makeDefault() const;
    // What jackd printed, for failure messages.
    QByteArray output() const;
    qint64 processId() const { return m_process.processId(); }

    // Late cycles in what a server printed: one line from the driver per late cycle, and one more
    // from the engine per client that was late. xruns() counts the driver's lines, lateClients()
    // the engine's: a client that had not finished its cycle in time.
    static int xruns(const QByteArray &output);
    static int lateClients(const QByteArray &output);

private:
    // Takes the name for this object's life, across stops and starts again.
    bool claim(const QString &name, int waitMs);

    QString m_name;
    std::unique_ptr<QLockFile> m_claim;
    QString m_claimedName;
    bool m_pooled;
    int m_captureChannels = 2;
    int m_playbackChannels = 2;
    QTemporaryFile m_log;
    qint64 m_outputFrom = 0;
    TiedProcess m_process;
};
