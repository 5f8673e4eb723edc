// The audio kernel's share of the 2.667 ms that a 128-frame block lasts at 48000 Hz: the normal
// path without a session, and the session stage with one and two peers, mono and stereo, whose
// datagrams really travel over loopback sockets (the session's sockets are bound by a STUN binding
// against coturn, as in the kernel's tests). Each block, every peer first sends its block to the
// session's audio socket and drains what the kernel sent it; only the kernel's block is timed.
// Also counts the allocations and frees made inside the block (every malloc and free, operator new
// included); the figure must stay 0.

#include "AllocationProbe.h"
#include "AudioKernel.h"
#include "LoopbackSession.h"
#include "Logger.h"
#include "Participant.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kFrames = 128;
constexpr double kBudgetNanoseconds = 1e9 * kFrames / 48000.0;

// The kernel with the session's state supplied here (the session manager cannot be put into a
// session by itself); sockets, participants and peers are real.
class SessionKernel : public AudioKernel
{
public:
    bool active = false;
    QList<Participant *> peers;

protected:
    bool sessionActive() const override { return active; }
    Participant *localParticipant() const override { return nullptr; }
    QList<Participant *> remoteParticipants() const override { return peers; }
};

LoopbackSession *g_session = nullptr;

std::vector<short> sine(int frames, int channels)
{
    std::vector<short> block(size_t(frames) * size_t(channels));
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            block[size_t(k * channels + c)] = short(8000 * std::sin(2 * M_PI * 440 * k / 48000.0 + c));
    return block;
}

void report(benchmark::State &state, double totalNanoseconds)
{
    const double perBlock = state.iterations() ? totalNanoseconds / double(state.iterations()) : 0.0;
    state.counters["us_per_block"] = perBlock / 1000.0;
    state.counters["budget_%"] = 100.0 * perBlock / kBudgetNanoseconds;
    state.counters["allocs"] = double(AllocationProbe::count());
    AllocationProbe::reset();
}

// One block through the kernel, timed, with allocations counted; returns its nanoseconds.
double timedBlock(benchmark::State &state, AudioKernel &kernel, std::vector<short> &output,
                  std::vector<short> &input, int channels)
{
    const auto start = std::chrono::steady_clock::now();
    {
        AllocationProbe::Scope audio;
        kernel.streaming(output.data(), input.data(), kFrames, channels);
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed / 1e9);
    benchmark::DoNotOptimize(output.data());
    return elapsed;
}

} // namespace

static void BM_Streaming(benchmark::State &state)
{
    const int channels = int(state.range(0));
    SessionKernel kernel;
    kernel.setSampleRate(48000);
    const std::vector<short> signal = sine(kFrames, channels);
    std::vector<short> input(signal), output(kFrames * 2);
    AllocationProbe::reset();
    double total = 0.0;
    for (auto _ : state) {
        input = signal;
        total += timedBlock(state, kernel, output, input, channels);
    }
    report(state, total);
}
BENCHMARK(BM_Streaming)->ArgName("input_channels")->Arg(1)->Arg(2)->UseManualTime();

static void BM_Session(benchmark::State &state)
{
    const int peerCount = int(state.range(0));
    const bool stereo = state.range(1) != 0;
    const int channels = stereo ? 2 : 1;

    SessionKernel kernel;
    kernel.setSessionManager(g_session->sessionManager());
    kernel.setSampleRate(48000);
    kernel.active = true;
    QList<int> peerIndexes;
    for (int i = 0; i < peerCount; ++i) {
        kernel.peers.append(g_session->addPeer(stereo));
        peerIndexes.append(g_session->peerCount() - 1);
    }

    const std::vector<short> signal = sine(kFrames, channels);
    const std::vector<short> datagram = sine(kFrames, channels);
    std::vector<short> input(signal), output(kFrames * 2);
    AllocationProbe::reset();
    double total = 0.0;
    long sent = 0;
    for (auto _ : state) {
        for (int index : peerIndexes) {
            g_session->sendAudio(index, datagram.data(), int(datagram.size() * sizeof(short)));
            sent += g_session->drainAudio(index).size();
        }
        input = signal;
        total += timedBlock(state, kernel, output, input, channels);
    }
    report(state, total);
    state.counters["datagrams_out_per_block"] = state.iterations() ? double(sent) / double(state.iterations()) : 0.0;
    for (Participant *peer : kernel.peers)
        peer->setConnected(false);
}
BENCHMARK(BM_Session)
    ->ArgNames({"peers", "stereo"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseManualTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger logger;
    LoopbackSession session;
    QString error;
    if (!session.start(&error)) {
        std::fprintf(stderr, "bench_kernel: %s\n", qPrintable(error));
        return 1;
    }
    g_session = &session;
    std::printf("Block budget: %.3f ms (128 frames at 48000 Hz)\n", kBudgetNanoseconds / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_session = nullptr;
    return 0;
}
