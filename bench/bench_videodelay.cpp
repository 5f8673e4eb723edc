// Capture-to-remote-display delay of camera video over loopback, and whether one client keeps up
// with two peers on a machine of two cores (tests/common/VideoSessionRig: whole client processes
// with the test camera, which stamps each picture with its number and capture time, the
// stand-in service and coturn in a network namespace of the benchmark's own, JACK dummy servers).
//
// BM_CaptureToDisplay: two clients send each other camera video at the given size, 30 frames a
// second; B's pictures of A are timed from A's camera to B's display surface for 10 s.
// BM_TwoPeersOnTwoCores: three clients in a video session; A (its process and its JACK server)
// runs on CPUs 0 and 1 alone, B and C on the others. A encodes its camera for both and decodes
// both of theirs; B's and C's pictures of A are timed for 10 s, and A's CPU time is read.
//
// Reported: the median and 95th percentile of the delay in ms, distinct pictures shown per
// second, and for A its CPU time per second of the run (2.0 means both cores busy).

#include "VideoSessionRig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <cstdio>

namespace {

constexpr int kWatchMs = 10000;
constexpr int kWarmUpMs = 2000;

QString caps(int width, int height)
{
    return QStringLiteral("video/x-raw,format=YUY2,width=%1,height=%2,framerate=30/1").arg(width).arg(height);
}

bool startSession(VideoSessionRig &rig, benchmark::State &state)
{
    if (!rig.start() || !rig.join(true)) {
        state.SkipWithError(qPrintable(QStringLiteral("no video session: ") + rig.why()));
        return false;
    }
    for (int viewer = 0; viewer < rig.clients(); ++viewer) {
        for (int peer = 0; peer < rig.clients(); ++peer) {
            if (viewer != peer && !rig.waitForPictures(viewer, peer, 30000)) {
                state.SkipWithError(qPrintable(rig.why()));
                return false;
            }
        }
    }
    QTest::qWait(kWarmUpMs);
    return true;
}

void BM_CaptureToDisplay(benchmark::State &state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    VideoSessionRig rig(2, caps(width, height), VideoSessionRig::ServerEach);
    if (!startSession(rig, state))
        return;
    VideoSessionRig::Watched atB;
    for (auto _ : state) {
        atB = rig.watch(1, 0, kWatchMs);
        state.SetIterationTime(atB.percentile(0.5) / 1000.0);
    }
    if (atB.ages.isEmpty()) {
        state.SkipWithError("no picture arrived");
        return;
    }
    state.counters["median_ms"] = atB.percentile(0.5);
    state.counters["p95_ms"] = atB.percentile(0.95);
    state.counters["fps"] = atB.framesPerSecond();
    std::printf("%dx%d, two clients sending: B shows A at %.1f frames a second, delay median %d ms, 95th percentile %d ms "
                "(%d pictures, %d damaged)\n",
                width, height, atB.framesPerSecond(), atB.percentile(0.5), atB.percentile(0.95), int(atB.frames.size()),
                atB.unreadable);
    std::fflush(stdout);
    rig.leave();
}

void BM_TwoPeersOnTwoCores(benchmark::State &state)
{
    const int cpus = QThread::idealThreadCount();
    if (cpus < 4) {
        state.SkipWithError("needs 4 CPUs: 2 for the client measured, the others for its peers");
        return;
    }
    VideoSessionRig rig(3, caps(640, 480), VideoSessionRig::ServerEach);
    rig.pin(0, QStringLiteral("0,1"));
    rig.pin(1, QStringLiteral("2-%1").arg(cpus - 1));
    rig.pin(2, QStringLiteral("2-%1").arg(cpus - 1));
    if (!startSession(rig, state))
        return;
    QList<QList<VideoSessionRig::Watched>> seen;
    double cpuPerSecond = 0.0;
    for (auto _ : state) {
        const double cpuBefore = rig.cpuSeconds(0);
        QElapsedTimer clock;
        clock.start();
        seen = rig.watchEveryone(kWatchMs);
        cpuPerSecond = (rig.cpuSeconds(0) - cpuBefore) * 1000.0 / double(clock.elapsed());
        state.SetIterationTime(seen[1][0].percentile(0.5) / 1000.0);
    }
    const VideoSessionRig::Watched &atB = seen[1][0];
    const VideoSessionRig::Watched &atC = seen[2][0];
    if (atB.ages.isEmpty() || atC.ages.isEmpty()) {
        state.SkipWithError("no picture of A arrived");
        return;
    }
    state.counters["fps_B"] = atB.framesPerSecond();
    state.counters["fps_C"] = atC.framesPerSecond();
    state.counters["median_ms_B"] = atB.percentile(0.5);
    state.counters["median_ms_C"] = atC.percentile(0.5);
    state.counters["p95_ms_B"] = atB.percentile(0.95);
    state.counters["p95_ms_C"] = atC.percentile(0.95);
    state.counters["cpu_A"] = cpuPerSecond;
    std::printf("640x480, A on 2 CPUs sending to B and C: B shows A at %.1f frames a second (delay median %d ms, 95th %d ms), "
                "C at %.1f (median %d ms, 95th %d ms); A shows B at %.1f and C at %.1f; A used %.2f CPUs\n",
                atB.framesPerSecond(), atB.percentile(0.5), atB.percentile(0.95), atC.framesPerSecond(),
                atC.percentile(0.5), atC.percentile(0.95), seen[0][1].framesPerSecond(), seen[0][2].framesPerSecond(),
                cpuPerSecond);
    std::fflush(stdout);
    rig.leave();
}

} // namespace

BENCHMARK(BM_CaptureToDisplay)->ArgNames({"width", "height"})->Args({640, 480})->Args({1280, 720})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPeersOnTwoCores)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_videodelay"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
