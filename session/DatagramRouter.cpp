/*
 * Finds the participant behind a datagram by its endpoint and passes the content on. matches() is
 * the test for all three kinds: audio and video go through attribute() to one participant's ring
 * or queue, while control datagrams are handled for every match in the list. No state is kept
 * here; it all lies in the participants.
 */
#include "DatagramRouter.h"

#include "ControlPacket.h"
#include "Participant.h"

bool DatagramRouter::matches(const Participant *participant, Kind kind, const PeerEndpoint &sender)
{
    if (!participant || !participant->connected() || !sender.isValid())
        return false;
    // setEndpoint() parsed these beforehand, so no address text is parsed per datagram.
    const PeerEndpoint &own = kind == Audio   ? participant->audioEndpoint()
                            : kind == Video ? participant->videoEndpoint()
                                            : participant->controlEndpoint();
    return own.isValid() && own == sender;
}

Participant *DatagramRouter::attribute(const QList<Participant *> &participants, Kind kind,
                                       const PeerEndpoint &sender)
{
    for (Participant *participant : participants) {
        if (matches(participant, kind, sender))
            return participant;
    }
    return nullptr;
}

Participant *DatagramRouter::receiveAudio(const QList<Participant *> &participants,
                                          const PeerEndpoint &sender, const char *data, int length,
                                          bool *stored)
{
    if (stored)
        *stored = false;
    Participant *participant = attribute(participants, Audio, sender);
    if (!participant || length < 0)
        return nullptr;
    // The flag must be right before audioReceive(), which takes its frame size from it: 2 bytes in
    // mono, 4 in stereo.
    if (length == kMonoDatagramSize && participant->stereo())
        participant->setStereo(false);
    else if (length == kStereoDatagramSize && !participant->stereo())
        participant->setStereo(true);
    const bool kept = participant->audioReceive(data, length);
    if (stored)
        *stored = kept;
    // Returned even when the data was not kept: 255 bytes from a known sender are counted and
    // attributed, but stored is false.
    return participant;
}

Participant *DatagramRouter::receiveVideo(const QList<Participant *> &participants,
                                          const PeerEndpoint &sender, const char *data, int length)
{
    Participant *participant = attribute(participants, Video, sender);
    if (!participant || length < 0)
        return nullptr;
    participant->enqueueInputFrameBuffer(data, length);
    return participant;
}

int DatagramRouter::receiveControl(const QList<Participant *> &participants,
                                   const PeerEndpoint &sender, const char *data, int length,
                                   qint64 nowMilliseconds)
{
    ControlPacket packet;
    if (!ControlPacket::parse(data, length, &packet))
        return 0;
    int matched = 0;
    for (Participant *participant : participants) {
        // The walk goes on after a match, so participants sharing a control endpoint each get the
        // ping or pong.
        if (!matches(participant, Control, sender))
            continue;
        ++matched;
        if (packet.isPing()) {
            // The limit is kept per participant. A ping above it gets no answer but still counts
            // in matched.
            if (!participant->takePong(nowMilliseconds))
                continue;
            char answer[ControlPacket::kDatagramSize];
            packet.pong().toDatagram(answer);
            participant->controlSend(answer, sizeof answer);
        } else if (packet.isPong()) {
            // The timestamp is the peer's echo of our own clock, but any value can arrive: a
            // difference that does not fit is no round trip.
            qint64 roundTrip;
            // With a clock of 1080 and an echoed 1000 the round trip is 80. Negative differences
            // are passed on as well, and setRoundTripTime() drops them.
            if (!__builtin_sub_overflow(nowMilliseconds, packet.timestamp, &roundTrip))
                participant->setRoundTripTime(roundTrip);
        }
    }
    return matched;
}
