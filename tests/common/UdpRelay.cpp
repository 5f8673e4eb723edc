/*
 * Passes UDP packets between two loopback sockets, optionally delaying or doubling them. What
 * arrives on one socket leaves through the other, towards the last address heard from there, so
 * both ends must send before traffic flows both ways. start() binds the sockets and then launches
 * the thread that does all the forwarding; stop() ends it. Jitter and duplicate counts are read
 * for each packet and can change while the relay runs.
 */
#include "UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    Clock::time_point due;
    std::vector<char> bytes;
};

} // namespace

UdpRelay::UdpRelay()
{
    m_duplicates[0] = 0;
    m_duplicates[1] = 0;
}

UdpRelay::~UdpRelay()
{
    stop();
}

bool UdpRelay::start()
{
    for (int i = 0; i < 2; ++i) {
        m_sockets[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (m_sockets[i] < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_sockets[i], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(m_sockets[i], reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_ports[i] = ntohs(address.sin_port);
    }
    m_stop = false;
    m_thread = std::make_unique<std::thread>([this] { run(); });
    return true;
}

void UdpRelay::stop()
{
    // The thread uses the sockets, so it is joined before they are closed. It notices the flag
    // after its current pass, as poll waits 1 ms at most. A second call finds nothing left to do.
    m_stop = true;
    if (m_thread) {
        m_thread->join();
        m_thread.reset();
    }
    for (int &socket : m_sockets) {
        if (socket >= 0)
            ::close(socket);
        socket = -1;
    }
}

void UdpRelay::duplicate(int count)
{
    m_duplicates[0] += count;
    m_duplicates[1] += count;
}

void UdpRelay::run()
{
    // The fixed seed makes the series of random draws the same in each run.
    std::mt19937 random(17);
    // Direction d: received on socket d from its peer, sent out of the other socket to the
    // other peer.
    sockaddr_in peers[2] {};
    bool known[2] = {false, false};
    std::deque<Pending> queues[2];
    Clock::time_point lastDue[2] = {Clock::now(), Clock::now()};
    std::vector<char> buffer(65536);
    // The poll waits at most 1 ms; a wake later than a block (2.7 ms at 48 kHz) is the machine's.
    constexpr auto kLate = std::chrono::microseconds(3000);
    Clock::time_point lastWake = Clock::now();

    while (!m_stop) {
        pollfd fds[2] = {{m_sockets[0], POLLIN, 0}, {m_sockets[1], POLLIN, 0}};
        ::poll(fds, 2, 1);
        const Clock::time_point now = Clock::now();
        if (now - lastWake > kLate)
            ++m_lateWakes;
        lastWake = now;
        for (int d = 0; d < 2; ++d) {
            if (!(fds[d].revents & POLLIN))
                continue;
            // Empties the socket in one go; MSG_DONTWAIT makes the read fail instead of block once
            // nothing is left.
            for (;;) {
                sockaddr_in from {};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(m_sockets[d], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n < 0)
                    break;
                peers[d] = from;
                known[d] = true;
                const int jitter = m_jitter.load();
                // The delay is uniform from 0 to twice the jitter: a setting of 2000 gives 0 to
                // 4000 µs, 2000 on average.
                Clock::time_point due = now + std::chrono::microseconds(jitter > 0 ? int(random() % unsigned(2 * jitter + 1)) : 0);
                // Keeps packets of one direction in order: if the previous one is due at 5 ms and
                // this one drew 3 ms, it waits until 5 ms too.
                if (due < lastDue[d])
                    due = lastDue[d];
                lastDue[d] = due;
                int copies = 1;
                if (m_duplicates[d].load() > 0) {
                    --m_duplicates[d];
                    copies = 2;
                }
                for (int c = 0; c < copies; ++c)
                    queues[d].push_back({due, std::vector<char>(buffer.data(), buffer.data() + n)});
            }
        }
        for (int d = 0; d < 2; ++d) {
            const int other = 1 - d;
            // Due times never decrease within a queue, so looking at the front is enough.
            while (!queues[d].empty() && queues[d].front().due <= Clock::now()) {
                // Until the other side has sent something its address is unknown, and packets for
                // it are dropped uncounted.
                if (known[other]) {
                    const std::vector<char> &bytes = queues[d].front().bytes;
                    if (::sendto(m_sockets[other], bytes.data(), bytes.size(), 0,
                                 reinterpret_cast<const sockaddr *>(&peers[other]), sizeof peers[other])
                        >= 0)
                        ++m_forwarded;
                }
                queues[d].pop_front();
            }
        }
    }
}
