#pragma once

#include "PeerEndpoint.h"

#include <QList>
#include <QtGlobal>

class Participant;

// Hands a datagram received on one of the session's sockets to the participant that sent it.
//
// A peer is recognised by nothing but its address and port, so the comparison is exact: the
// sender's address must equal the participant's chosen address (an IPv4-mapped IPv6 sender is
// read as IPv4) and the port must be the participant's port for that kind of datagram. A
// participant that is not connected, or whose address is empty or does not parse, matches no
// sender. Unmatched datagrams are dropped without a trace.
//
// The audio functions run in the audio callback: no allocation, no locks beyond the
// participant's own queue locks. The caller holds the session lock while it walks the list.
class DatagramRouter
{
public:
    enum Kind { Audio = 0, Video = 1, Control = 2 };

    // Sizes of one block of audio: 128 frames of 16-bit samples, mono or stereo.
    static constexpr int kMonoDatagramSize = 256;
    static constexpr int kStereoDatagramSize = 512;

    static bool matches(const Participant *participant, Kind kind, const PeerEndpoint &sender);
    // The first connected participant in list order that matches, or none.
    static Participant *attribute(const QList<Participant *> &participants, Kind kind,
                                  const PeerEndpoint &sender);

    // An audio datagram, as the audio callback takes it in: a 256-byte one marks its sender mono,
    // a 512-byte one stereo, any other size leaves the flag; then the participant counts it and
    // stores it in its inbound ring if it is whole frames and fits (Participant::audioReceive).
    // Returns the participant it came from, or none; stored tells whether it was kept.
    static Participant *receiveAudio(const QList<Participant *> &participants,
                                     const PeerEndpoint &sender, const char *data, int length,
                                     bool *stored = nullptr);
    // A video datagram: queued whole (at most 1500 bytes) for the sender's receiver thread.
    static Participant *receiveVideo(const QList<Participant *> &participants,
                                     const PeerEndpoint &sender, const char *data, int length);
    // A control datagram (its first 16 bytes): for every matching participant, a ping is answered
    // with a pong on the control socket (at a bounded rate, Participant::takePong) and a pong
    // gives a round trip against nowMilliseconds.
    // Returns the number of participants that matched; shorter datagrams are dropped (0).
    static int receiveControl(const QList<Participant *> &participants, const PeerEndpoint &sender,
                              const char *data, int length, qint64 nowMilliseconds);
};
