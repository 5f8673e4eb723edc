// Glitches per minute of a two-client session: the drops and underruns that the clients' own
// playouts count (tests/common/LatencyRig: whole client processes, the stand-in service and coturn
// in a network namespace of the benchmark's own, JACK dummy servers at 48000 Hz and 128 frames),
// with the two clients on one JACK server and on a server each, on a quiet machine and with one
// busy process per core beside them.
//
// A glitch is an underrun (a block the peer's ring could not fill) or a block's worth of frames
// given up to keep the delay down (a drop is spread over several blocks, and a block of them is
// what a listener can hear as one click). Counted from a few seconds after the join, once the
// playouts have settled, both directions added.
//
// The length of each stretch is TALLOWMERE_GLITCH_SECONDS (default 300 s).

#include "JackServer.h"
#include "LatencyRig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSettleMs = 3000;
// The rig wires one input port of each client: mono datagrams of 128 frames.
constexpr double kDatagramBytes = 256.0;

int stretchSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("TALLOWMERE_GLITCH_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 300;
}

struct Counts
{
    double dropped = 0;
    double underruns = 0;
    double skipped = 0;
    double sent = 0;
};

Counts counts(LatencyRig &rig, int client)
{
    const QJsonObject state = rig.command(client, QJsonObject{{QStringLiteral("cmd"), QStringLiteral("state")}});
    const QJsonObject peer = state.value(QStringLiteral("participants")).toArray().at(0).toObject();
    return Counts{peer.value(QStringLiteral("framesDropped")).toDouble(), peer.value(QStringLiteral("underruns")).toDouble(),
                  state.value(QStringLiteral("skippedBlocks")).toDouble(), peer.value(QStringLiteral("bytesSent")).toDouble()};
}

// One spinning process per core, ended when it goes out of scope.
class BusyCores
{
public:
    explicit BusyCores(bool on)
    {
        if (!on)
            return;
        for (int i = 0; i < QThread::idealThreadCount(); ++i) {
            auto process = std::make_unique<QProcess>();
            process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            process->waitForStarted();
            m_processes.push_back(std::move(process));
        }
    }
    ~BusyCores()
    {
        for (auto &process : m_processes) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

void BM_PlayoutGlitches(benchmark::State &state)
{
    const int servers = int(state.range(0));
    const bool loaded = state.range(1) != 0;
    const int seconds = stretchSeconds();
    LatencyRig rig(servers);
    if (!rig.start()) {
        state.SkipWithError(qPrintable(QStringLiteral("no session rig: ") + rig.why()));
        return;
    }
    BusyCores busy(loaded);
    double glitchesPerMinute = 0;
    for (auto _ : state) {
        if (!rig.join()) {
            state.SkipWithError(qPrintable(rig.why()));
            return;
        }
        QTest::qWait(kSettleMs);
        const Counts before[2] = {counts(rig, 0), counts(rig, 1)};
        const QByteArray serversBefore = rig.serverOutput();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(seconds * 1000);
        const double minutes = double(clock.elapsed()) / 60000.0;
        const Counts after[2] = {counts(rig, 0), counts(rig, 1)};
        // The servers' logs only grow while they run: what came after the first look is this stretch's.
        const QByteArray serversDuring = rig.serverOutput().mid(serversBefore.size());
        const int lateCycles = JackServer::xruns(serversDuring);
        const int lateClients = JackServer::lateClients(serversDuring);
        // Which clients the servers found unfinished: the two Tallowmere streams, or the probe.
        QMap<QString, int> lateByName;
        const QRegularExpression unfinished(QStringLiteral("client = (\\S+) was not finished"));
        for (auto match = unfinished.globalMatch(QString::fromLocal8Bit(serversDuring)); match.hasNext();)
            ++lateByName[match.next().captured(1)];
        QStringList late;
        for (auto it = lateByName.cbegin(); it != lateByName.cend(); ++it)
            late.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
        double dropped = 0, underruns = 0, skipped = 0;
        double sent[2] = {0, 0};
        for (int client = 0; client < 2; ++client) {
            dropped += after[client].dropped - before[client].dropped;
            underruns += after[client].underruns - before[client].underruns;
            skipped += after[client].skipped - before[client].skipped;
            sent[client] = (after[client].sent - before[client].sent) / kDatagramBytes;
            std::printf("  client %c: %.0f frames dropped, %.0f underruns, %.0f skipped session stages, %.0f datagrams sent\n",
                        client == 0 ? 'A' : 'B', after[client].dropped - before[client].dropped,
                        after[client].underruns - before[client].underruns, after[client].skipped - before[client].skipped,
                        sent[client]);
        }
        // Blocks one client's stream was never called for (its JACK server went on without it)
        // are audio its peer never gets and audio it cannot play in time: a gap on one side and a
        // surplus on the other that no playout can avoid.
        const double missed = std::abs(sent[0] - sent[1]);
        state.counters["unsent_blocks"] = missed;
        const double glitches = underruns + dropped / LatencyRig::kBlock;
        glitchesPerMinute = glitches / minutes;
        state.SetIterationTime(minutes * 60.0);
        state.counters["glitches_per_min"] = glitchesPerMinute;
        state.counters["dropped_frames"] = dropped;
        state.counters["underruns"] = underruns;
        state.counters["skipped_stages"] = skipped;
        state.counters["minutes"] = minutes;
        state.counters["late_cycles"] = lateCycles;
        state.counters["late_clients"] = lateClients;
        std::printf("%d JACK server%s, %s, %.1f min: %.2f glitches per minute (%.0f frames dropped, %.0f underruns, "
                    "%.0f skipped session stages; the two clients sent %.0f datagrams apart)\n",
                    servers, servers == 1 ? "" : "s", loaded ? "one busy process per core" : "quiet", minutes,
                    glitchesPerMinute, dropped, underruns, skipped, missed);
        // A late cycle of a server, or a client it found unfinished, costs at most a gap on one side
        // and a surplus given up on the other; glitches beyond two for each are the playout's own.
        const int lateEvents = std::max(lateCycles, lateClients);
        std::printf("  the JACK server%s ran %d cycles late (%.2f a minute), %d clients late (%s); glitches beyond two "
                    "per late cycle or client: %.2f a minute\n",
                    servers == 1 ? "" : "s", lateCycles, lateCycles / minutes, lateClients, qPrintable(late.join(QStringLiteral(", "))),
                    std::max(0.0, glitches - 2.0 * lateEvents) / minutes);
        std::fflush(stdout);
        rig.leave();
    }
}

} // namespace

BENCHMARK(BM_PlayoutGlitches)
    ->ArgNames({"servers", "busy"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_playout_glitches"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
