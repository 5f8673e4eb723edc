#pragma once

#include "JackServer.h"
#include "LineProcess.h"
#include "SessionRig.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// Two or three whole clients that see each other: inside a network namespace of its own (only
// loopback) the stand-in service and coturn, and per client a JACK dummy server and a client
// process (tests/session/session_client.cpp) whose camera is the test camera
// (tests/video/camera), which stamps every picture with its number and capture time
// (FrameStamp.h). A client reads the stamps of the pictures it shows of a peer, which gives the
// rate and the capture-to-display delay. Used by the end-to-end video tests and the video delay
// benchmark.
class VideoSessionRig
{
public:
    // What one client showed of one peer over a stretch of time, with the late cycles of its
    // JACK server meanwhile.
    struct Watched {
        QList<int> frames;
        QList<int> ages;
        // When each picture was shown, and the stretch watched (StampWatch::monotonicMillis()).
        QList<qint64> shown;
        qint64 from = 0;
        qint64 to = 0;
        int milliseconds = 0;
        int unreadable = 0;
        double skippedBlocks = 0;
        int xruns = 0;       // late cycles of the driver
        int lateClients = 0; // cycles in which a client had not finished in time
        QString selfFormat;
        QString selfResolution;

        int distinctFrames() const;
        double framesPerSecond() const;
        // The longest time without a new picture in the stretch, its start and end included: a
        // stall or a run of lost pictures shows here however fast the build is.
        int longestGap() const;
        // The age (capture to display) below which that share of the pictures stayed; -1 if none.
        int percentile(double p) const;
    };

    enum Servers { OneServer, ServerEach };

    // clients: 2 or 3 (anna, ben, carla). cameraCaps: the GStreamer caps the test cameras serve.
    // The clients share one JACK server (fewer servers for tests running side by side), or each
    // has its own (as on machines of their own).
    VideoSessionRig(int clients, const QString &cameraCaps, Servers servers = OneServer);
    ~VideoSessionRig();
    VideoSessionRig(const VideoSessionRig &) = delete;
    VideoSessionRig &operator=(const VideoSessionRig &) = delete;

    // Before start(): the CPUs (a taskset list such as "0,1") that client i, and with a server
    // each its JACK server, run on, as if that client had a machine of that size to itself.
    void pin(int client, const QString &cpus);

    // Everything up to signed-in clients that know each other as contacts and have the test
    // camera selected; false and why() otherwise.
    bool start();
    QString why() const { return m_why; }
    // False when start() could not make the network namespace (no root, no ip tool, ...).
    bool hasNamespace() const { return m_hasNamespace; }
    // Stops the clients (each is asked to quit); their exit is then in process(i).
    void stop();

    // The first client calls the next invitees clients (all the others when -1) at once, and they
    // accept, with or without video; true once each of them holds all the others as participants.
    bool join(bool video, int invitees = -1);
    // Everyone leaves; true once no session is left.
    bool leave();

    int clients() const { return int(m_sides.size()); }
    QString id(int client) const;
    NetworkNamespace &networkNamespace() { return *m_network.networkNamespace(); }
    LineProcess &process(int client);
    JackServer &jack(int client);

    // A command to a client and the state it answers with; ask() waits for the named event.
    QJsonObject command(int client, const QJsonObject &command);
    QJsonObject ask(int client, const QJsonObject &command, const QString &event);
    // The ports that client chose for its last peer (its log line of the chosen endpoint).
    bool peerPorts(int client, int *audio, int *video) const;
    // What viewer showed of peer during the next so many milliseconds.
    Watched watch(int viewer, int peer, int milliseconds);
    // What each client showed of each other one during the same stretch: [viewer][peer].
    QList<QList<Watched>> watchEveryone(int milliseconds);
    // Waits until viewer shows pictures of peer; false after the time-out.
    bool waitForPictures(int viewer, int peer, int timeoutMs);
    // CPU time (user and system) that client's process used so far, in seconds.
    double cpuSeconds(int client) const;

private:
    struct Side;
    bool startSide(Side &side);
    // Begins watching what viewer shows of peer; the end gives what it showed since.
    struct Watching;
    Watching beginWatching(int viewer, int peer);
    Watched endWatching(const Watching &watching);

    QString m_cameraCaps;
    Servers m_servers;
    QString m_why;
    bool m_hasNamespace = false;
    SessionRig m_network;
    std::vector<std::unique_ptr<JackServer>> m_jack;
    std::vector<std::unique_ptr<Side>> m_sides;
};
