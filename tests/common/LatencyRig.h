#pragma once

#include "LineProcess.h"
#include "SessionRig.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class JackServer;

// Two whole client processes in a session, with a sound timed from A's input to B's output:
// inside a network namespace of its own (only loopback) the stand-in service and coturn, one or
// two JACK dummy servers (48000 Hz, 128 frames), per server a latency probe
// (tests/session/jack_latency.cpp) and the two session clients (tests/session/session_client.cpp),
// each with a home of its own. The probe plays bursts into A's input and times where they come
// out of B's output; the JACK servers' clocks are the system's monotonic clock, so times from two
// servers compare directly.
//
// On one server A's stream is the JACK client "Tallowmere" and B's "Tallowmere-01" (A is started
// first); the probe feeds A and listens to B. Used by the session latency test and the
// mouth-to-ear benchmark.
class LatencyRig
{
public:
    static constexpr int kRate = 48000;
    static constexpr int kBlock = 128;

    explicit LatencyRig(int servers);
    ~LatencyRig();
    LatencyRig(const LatencyRig &) = delete;
    LatencyRig &operator=(const LatencyRig &) = delete;

    // Everything up to two signed-in clients with their streams wired; false and why() otherwise.
    bool start();
    QString why() const { return m_why; }

    // A creates a session with B, B accepts; true once both see each other.
    bool join();
    // A leaves; true once both sessions have ended.
    bool leave();
    // For the sessions joined from now on: B is told that A's audio is at portOfA, and A that B's
    // is at portOfB (a relay between them); 0 and 0 tells the truth again.
    void announceAudioPorts(int portOfA, int portOfB);

    // Bursts every so many frames until count have arrived at B (or time runs out); returns each
    // arrival's delay in frames, and in *emitted how many bursts went out meanwhile.
    std::vector<double> measure(int count, int everyFrames = 12000, int *emitted = nullptr);

    // The JACK server the probe of B's side runs on, and that side's probe.
    JackServer &serverOfB();
    // What every server has printed so far, one after the other (for its late cycles).
    QByteArray serverOutput() const;
    QString clientNameOfA() const { return m_streamA; }
    QString clientNameOfB() const { return m_streamB; }
    // A command to a client (0: A, 1: B) and the state it answers with.
    QJsonObject command(int client, const QJsonObject &command);
    // The probe on B's server: it can read connections of any port there.
    QJsonObject probeOfB(const QJsonObject &command);
    QString stderrText() const;

private:
    struct Side;
    bool startSide(Side &side, JackServer &jack);
    bool wire(LineProcess &probe, const QString &from, const QString &to);

    int m_servers;
    QString m_why;
    SessionRig m_network;
    std::vector<std::unique_ptr<JackServer>> m_jack;
    std::unique_ptr<Side> m_a;
    std::unique_ptr<Side> m_b;
    QString m_streamA;
    QString m_streamB;
};
