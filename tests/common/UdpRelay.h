#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

// A user-space UDP relay between two peers on loopback, for tests of what a real network does to
// audio datagrams: each datagram waits a random delay of up to twice the jitter (the order of
// each direction is kept), and on request a burst of datagrams is sent twice.
//
// It has two sockets on 127.0.0.1: peer A is told that B is at portForA() and B that A is at
// portForB(). What arrives at portForA() (from A) goes out of portForB() to B, and the other way
// round; each peer's own address is learned from its first datagram. Sockets are made by start()
// on the calling thread, so a test inside a network namespace makes them there.
class UdpRelay
{
public:
    UdpRelay();
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    bool start();
    void stop();
    int portForA() const { return m_ports[0]; }
    int portForB() const { return m_ports[1]; }

    void setJitterMicroseconds(int jitter) { m_jitter.store(jitter); }
    // The next count datagrams of each direction go out twice.
    void duplicate(int count);
    long forwarded() const { return m_forwarded.load(); }
    // How many times the relay's own thread woke more than a block late: every datagram queued
    // then went out late, and may cost the receiver an underrun that no client caused.
    long lateWakes() const { return m_lateWakes.load(); }

private:
    void run();

    int m_sockets[2] = {-1, -1};
    int m_ports[2] = {0, 0};
    std::atomic<int> m_jitter{0};
    std::atomic<int> m_duplicates[2];
    std::atomic<long> m_forwarded{0};
    std::atomic<long> m_lateWakes{0};
    std::atomic<bool> m_stop{false};
    std::unique_ptr<std::thread> m_thread;
};
