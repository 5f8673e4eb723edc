// The recorder's share of an audio block: one 128-frame block of both tracks into a running take,
// over a ten-minute take (225000 blocks at 48000 Hz), with the storage top-up that the GUI timer
// does every 60 ms in between. Also counts what the audio side allocates (operator new and delete
// while inside recordBlock); the figure must stay 0.

#include "RecordingManager.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool t_audioSide = false;
std::atomic<long> g_audioAllocations{0};
}

void *operator new(std::size_t size)
{
    if (t_audioSide)
        g_audioAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    if (p && t_audioSide)
        g_audioAllocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

static void BM_RecordBlockTenMinuteTake(benchmark::State &state)
{
    constexpr int kFrames = 128;
    constexpr int kBlocksPerTick = 22; // 60 ms of 128-frame blocks at 48000 Hz
    std::vector<short> solo(kFrames * 2), session(kFrames * 2);
    for (int i = 0; i < kFrames * 2; ++i) {
        solo[size_t(i)] = short(i * 97);
        session[size_t(i)] = short(-i * 61);
    }

    RecordingManager recorder;
    recorder.setSampleRate(48000);
    recorder.setRecording(true);
    g_audioAllocations = 0;
    long blocks = 0;
    for (auto _ : state) {
        t_audioSide = true;
        recorder.recordBlock(solo.data(), session.data(), kFrames);
        t_audioSide = false;
        if (++blocks % kBlocksPerTick == 0)
            recorder.reserveStorage();
    }
    state.counters["audio_allocations"] = double(g_audioAllocations.load());
    state.counters["take_seconds"] = double(recorder.soloTakeFrames()) / 48000.0;

    // Outside the timed loop: writing the files is the GUI thread's part.
    recorder.setRecording(false);
    QFile::remove(recorder.lastSoloFile());
    QFile::remove(recorder.lastSessionFile());
}
BENCHMARK(BM_RecordBlockTenMinuteTake)->Iterations(225000)->Unit(benchmark::kNanosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
