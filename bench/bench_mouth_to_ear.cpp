// Mouth-to-ear latency of a two-client session: bursts played into client A's input are timed
// again where they come out of client B's output (tests/common/LatencyRig: whole client
// processes, the stand-in service and coturn in a network namespace of the benchmark's own, JACK
// dummy servers at 48000 Hz and 128 frames). Ten sessions one after the other, with the two
// clients on one JACK server and on a server each.
//
// Reported, in ms and in frames: the median and 95th percentile of all bursts, and the spread of
// the ten sessions' medians (largest less smallest); and the floor for 128-frame blocks at
// 48000 Hz: one block to take the burst in at A and one block to play it out at B.

#include "LatencyRig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSessions = 10;
constexpr int kBurstsPerSession = 30;
constexpr int kSpacing = 6000;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

double ms(double frames)
{
    return frames * 1000.0 / LatencyRig::kRate;
}

void BM_MouthToEar(benchmark::State &state)
{
    const int servers = int(state.range(0));
    LatencyRig rig(servers);
    if (!rig.start()) {
        state.SkipWithError(qPrintable(QStringLiteral("no session rig: ") + rig.why()));
        return;
    }
    std::vector<double> all;
    std::vector<double> medians;
    for (auto _ : state) {
        for (int session = 0; session < kSessions; ++session) {
            if (!rig.join()) {
                state.SkipWithError(qPrintable(rig.why()));
                return;
            }
            QTest::qWait(1000);
            const std::vector<double> delays = rig.measure(kBurstsPerSession, kSpacing);
            if (!delays.empty())
                medians.push_back(percentile(delays, 0.5));
            all.insert(all.end(), delays.begin(), delays.end());
            if (!rig.leave()) {
                state.SkipWithError(qPrintable(rig.why()));
                return;
            }
        }
        state.SetIterationTime(ms(percentile(all, 0.5)) / 1000.0);
    }
    if (all.empty()) {
        state.SkipWithError("no burst arrived");
        return;
    }
    const double median = percentile(all, 0.5);
    const double p95 = percentile(all, 0.95);
    const double spread = *std::max_element(medians.begin(), medians.end()) - *std::min_element(medians.begin(), medians.end());
    const double floor = 2.0 * LatencyRig::kBlock;
    state.counters["median_ms"] = ms(median);
    state.counters["p95_ms"] = ms(p95);
    state.counters["spread_ms"] = ms(spread);
    state.counters["floor_ms"] = ms(floor);
    state.counters["bursts"] = double(all.size());
    std::printf("%d JACK server%s, %d sessions, %zu bursts: median %.0f frames (%.2f ms), 95th percentile %.0f frames "
                "(%.2f ms), spread of the session medians %.0f frames (%.2f ms); floor %.0f frames (%.2f ms)\n",
                servers, servers == 1 ? "" : "s", int(medians.size()), all.size(), median, ms(median), p95, ms(p95),
                spread, ms(spread), floor, ms(floor));
    std::fflush(stdout);
}

} // namespace

BENCHMARK(BM_MouthToEar)->ArgName("servers")->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_mouth_to_ear"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
