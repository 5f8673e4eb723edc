// Audio datagrams from anyone, through the intake the audio callback runs: attribution by exact
// endpoint, the stereo flag from the size, the byte counter (every datagram of a participant
// counts) and the inbound ring, which takes only whole datagrams of whole frames that fit and
// always holds whole frames of the peer's present format; the mix's reads now and then.
#include "DatagramRouter.h"
#include "FuzzInput.h"
#include "Participant.h"
#include "RingBuffer.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Made once: a participant with its rings and queues is large, and the runs are many.
    static Participant near, far, gone, empty;
    static bool ready = false;
    if (!ready) {
        near.setEndpoint(QStringLiteral("127.0.0.1"), 1000, 1001, 1002);
        near.setConnected(true);
        far.setEndpoint(QStringLiteral("127.0.0.12"), 1000, 1001, 1002);
        far.setConnected(true);
        gone.setEndpoint(QStringLiteral("127.0.0.13"), 1000, 1001, 1002);
        empty.setConnected(true);
        ready = true;
    }
    const QList<Participant *> list{&near, &far, &gone, &empty};
    const PeerEndpoint senders[6] = {
        PeerEndpoint::fromText(QStringLiteral("127.0.0.1"), 1000),
        PeerEndpoint::fromText(QStringLiteral("::ffff:127.0.0.12"), 1000),
        PeerEndpoint::fromText(QStringLiteral("127.0.0.13"), 1000),
        PeerEndpoint::fromText(QStringLiteral("127.0.0.1"), 1001),
        PeerEndpoint::fromText(QStringLiteral("0.0.0.0"), 0),
        PeerEndpoint(),
    };
    unsigned char sink[4096];
    static short block[256];
    for (Participant *p : {&near, &far}) {
        p->setStereo(false);
        while (p->audioInboundBuffer()->getReadAvail() > 0)
            p->audioInboundBuffer()->read(sink, qMin(int(sizeof sink), p->audioInboundBuffer()->getReadAvail()));
    }
    qint64 expected[2] = {near.audioBytesReceived(), far.audioBytesReceived()};

    FuzzInput input(data, size);
    while (!input.atEnd()) {
        const int choice = input.byte();
        int length = 0;
        const std::uint8_t *bytes = input.datagram(&length);
        std::vector<char> exact(bytes, bytes + length);
        const int sender = choice % 6;
        Participant *taker = DatagramRouter::receiveAudio(list, senders[sender], exact.data(), int(exact.size()));
        if (taker != (sender == 0 ? &near : sender == 1 ? &far : nullptr))
            std::abort();
        if (taker)
            expected[taker == &far] += length;
        if (taker && length == DatagramRouter::kStereoDatagramSize && !taker->stereo())
            std::abort();
        if (taker && length == DatagramRouter::kMonoDatagramSize && taker->stereo())
            std::abort();
        if (taker && taker->audioInboundBuffer()->getReadAvail() % (taker->stereo() ? 4 : 2) != 0)
            std::abort();
        // The mix takes a block now and then.
        if (choice & 0x80) {
            for (Participant *p : {&near, &far})
                p->inboundPlayout().read(p->audioInboundBuffer(), block, 128, p->stereo() ? 2 : 1);
        }
        for (Participant *p : {&near, &far}) {
            if (p->audioInboundBuffer()->getReadAvail() > Participant::kRingSize)
                std::abort();
        }
    }
    if (near.audioBytesReceived() != expected[0] || far.audioBytesReceived() != expected[1]
        || gone.audioBytesReceived() != 0 || empty.audioBytesReceived() != 0)
        std::abort();
    return 0;
}
