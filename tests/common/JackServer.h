#pragma once

#include <QProcess>
#include <QString>

// A JACK server with the dummy driver (48000 Hz, 128 frames) for one test process. Each instance
// gets a server name of its own, so tests running side by side never share a server; makeDefault()
// points this process's JACK clients (and so the audio engine) at it.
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
    bool isRunning() const;
    QString name() const { return m_name; }
    // Sets JACK_DEFAULT_SERVER (and JACK_NO_AUDIO_RESERVATION) for this process.
    void makeDefault() const;
    // What jackd printed, for failure messages.
    QByteArray output() const;

private:
    QString m_name;
    QProcess m_process;
    mutable QByteArray m_output;
};
