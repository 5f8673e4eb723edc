// Control datagrams from anyone: the 16-byte packet, and their handling for a list of participants
// (pings answered, pongs taken as round trips) without sockets.
#include "ControlPacket.h"
#include "DatagramRouter.h"
#include "FuzzInput.h"
#include "Participant.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The peers outlive a single run, so their pong schedules and round trips carry over from one
    // input to the next.
    static Participant *peers[2] = {nullptr, nullptr};
    if (!peers[0]) {
        for (int i = 0; i < 2; ++i) {
            peers[i] = new Participant;
            peers[i]->setEndpoint(i == 0 ? QStringLiteral("127.0.0.1") : QStringLiteral("::1"), 1000, 1001, 1002);
            peers[i]->setConnected(true);
        }
    }
    const QList<Participant *> list{peers[0], peers[1]};
    // The first two equal the peers' control endpoints; the third has an address neither peer uses
    // and matches nobody.
    const PeerEndpoint senders[3] = {PeerEndpoint::fromText(QStringLiteral("127.0.0.1"), 1002),
                                     PeerEndpoint::fromText(QStringLiteral("::1"), 1002),
                                     PeerEndpoint::fromText(QStringLiteral("127.0.0.12"), 1002)};

    FuzzInput input(data, size);
    while (!input.atEnd()) {
        const int choice = input.byte();
        // The clock comes from the input as well, so that extreme values reach the overflow checks
        // for round trips and pong times.
        qint64 now = 0;
        for (int i = 0; i < 8; ++i)
            now = now << 8 | input.byte();
        int length = 0;
        const std::uint8_t *bytes = input.datagram(&length);
        std::vector<char> exact(bytes, bytes + length);

        ControlPacket packet;
        const bool parsed = ControlPacket::parse(exact.data(), int(exact.size()), &packet);
        // The length alone decides: 15 bytes must be refused and 16 or more accepted, whatever
        // they contain.
        if (parsed != (length >= ControlPacket::kSize))
            std::abort();
        if (parsed) {
            if (packet.isPing() && packet.isPong())
                std::abort();
            // Written out as a pong and read back, the packet must keep its timestamp and reserved
            // word.
            char out[ControlPacket::kDatagramSize];
            packet.pong().toDatagram(out);
            ControlPacket back;
            if (!ControlPacket::parse(out, sizeof out, &back) || back.type != ControlPong
                || back.timestamp != packet.timestamp || back.reserved != packet.reserved)
                std::abort();
        }
        // Runs for datagrams that failed to parse too, which must pass without effect.
        DatagramRouter::receiveControl(list, senders[choice % 3], exact.data(), int(exact.size()), now);
        for (Participant *p : list) {
            // Up to five round trips, each at most kMaxRoundTrip, are summed and divided by 10, so
            // half of kMaxRoundTrip is the ceiling.
            if (p->networkLatency() < 0 || p->networkLatency() > int(Participant::kMaxRoundTrip / 2))
                std::abort();
        }
    }
    return 0;
}
