// Mouth-to-ear latency of a two-client session: a burst played into client A's input is timed
// again where it comes out of client B's output. Both clients are whole client processes (the
// tests' session client), each on a JACK dummy server of its own (48000 Hz, 128 frames), joined
// through the stand-in service and coturn, all inside a network namespace of the benchmark's own
// (only loopback; needs the right to create one). The JACK servers' clocks are the system's
// monotonic clock, so the burst's start at A and its arrival at B compare directly.
//
// Reported: median and 95th percentile in ms, and the floor for 128-frame blocks at 48000 Hz:
// one block to take the burst in at A and one block to play it out at B.

#include "ClientHome.h"
#include "CoturnServer.h"
#include "JackServer.h"
#include "LineProcess.h"
#include "NetworkNamespace.h"
#include "StandInService.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 128;
// A burst every quarter of a second: far longer than any latency measured.
constexpr int kBurstEvery = 12000;

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

struct Side {
    JackServer jack;
    QTemporaryDir home;
    LineProcess probe;
    LineProcess client;
    QString probeName;
    QString id;
    QString name;
    QString token;

    bool start(QString *why)
    {
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            up = jack.start(2, 2);
            if (!up)
                jack.stop();
        }
        if (!up) {
            *why = QStringLiteral("no JACK server");
            return false;
        }
        const QString dir = home.path();
        const QProcessEnvironment env = ClientHome::environment(dir, jack.name());
        if (!probe.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_jack_latency"), {jack.name()},
                         env, dir + QStringLiteral("/probe.txt"))) {
            *why = QStringLiteral("no latency probe");
            return false;
        }
        probeName = probe.waitForEvent(QStringLiteral("ready"), 0, 15000).value(QStringLiteral("name")).toString();
        if (probeName.isEmpty()) {
            *why = QStringLiteral("the latency probe did not open");
            return false;
        }
        if (!client.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client"), {}, env,
                          dir + QStringLiteral("/client.txt"))
            || client.waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
            *why = QStringLiteral("no client");
            return false;
        }
        return true;
    }

    bool wire(const QString &from, const QString &to)
    {
        probe.request(cmd(QStringLiteral("wire"), {{QStringLiteral("from"), from}, {QStringLiteral("to"), to}}));
        QElapsedTimer clock;
        clock.start();
        int steady = 0;
        while (clock.elapsed() < 60000 && steady < 10) {
            steady = probe.request(cmd(QStringLiteral("wired"))).value(QStringLiteral("wired")).toBool() ? steady + 1 : 0;
            QTest::qWait(100);
        }
        return steady >= 10;
    }

    QJsonObject command(const QJsonObject &command)
    {
        const int from = client.mark();
        client.send(command);
        return client.waitForEvent(QStringLiteral("state"), from, 10000);
    }
};

struct Rig {
    NetworkNamespace ns;
    std::unique_ptr<CoturnServer> stun;
    std::unique_ptr<StandInService> service;
    Side a;
    Side b;
    QString why;
    bool up = false;

    bool start()
    {
        if (!ns.create(&why))
            return false;
        if (!ns.enter()) {
            why = QStringLiteral("cannot enter the network namespace");
            return false;
        }
        stun = std::make_unique<CoturnServer>();
        service = std::make_unique<StandInService>();
        if (!stun->start() || !service->start({QStringLiteral("--stun-port"), QString::number(stun->port())})) {
            why = QStringLiteral("no service or STUN server");
            return false;
        }
        service->configureClient();
        a.name = QStringLiteral("anna");
        b.name = QStringLiteral("ben");
        for (Side *side : {&a, &b}) {
            side->id = service->createUser(side->name, side->name + QStringLiteral("@example.org"),
                                           QStringLiteral("pw-") + side->name + QStringLiteral("-1"));
            side->token = service->tokenFor(side->id);
            if (!side->start(&why))
                return false;
        }
        service->makeContacts(a.id, b.id);
        if (!a.wire(a.probeName + QStringLiteral(":out_1"), QStringLiteral("Tallowmere:inport 0"))
            || !b.wire(QStringLiteral("Tallowmere:outport 0"), b.probeName + QStringLiteral(":in_1"))) {
            why = QStringLiteral("the clients' streams did not come up");
            return false;
        }
        for (Side *side : {&a, &b}) {
            side->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), side->id},
                                                         {QStringLiteral("name"), side->name},
                                                         {QStringLiteral("token"), side->token}}));
        }
        QElapsedTimer clock;
        clock.start();
        while (service->state().value(QStringLiteral("channels")).toArray().size() < 2 && clock.elapsed() < 15000)
            QTest::qWait(100);
        a.command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), b.id}, {QStringLiteral("name"), b.name}}));
        const int from = b.client.mark();
        a.command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Bench")}, {QStringLiteral("video"), false}}));
        if (b.client.waitForEvent(QStringLiteral("invitationReceived"), from, 15000).isEmpty()) {
            why = QStringLiteral("no invitation");
            return false;
        }
        b.command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        clock.restart();
        while (clock.elapsed() < 15000) {
            const QJsonArray participants = b.command(cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray();
            if (!participants.isEmpty())
                break;
            QTest::qWait(100);
        }
        QTest::qWait(1000);
        return true;
    }

    ~Rig()
    {
        for (Side *side : {&a, &b}) {
            side->client.stop();
            side->probe.stop();
            side->jack.stop();
        }
        service.reset();
        stun.reset();
        ns.leave();
    }
};

std::unique_ptr<Rig> g_rig;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

void BM_MouthToEar(benchmark::State &state)
{
    if (!g_rig) {
        g_rig = std::make_unique<Rig>();
        g_rig->up = g_rig->start();
    }
    if (!g_rig->up) {
        state.SkipWithError(qPrintable(QStringLiteral("no session rig: ") + g_rig->why));
        return;
    }
    Side &a = g_rig->a;
    Side &b = g_rig->b;
    const int bursts = int(state.range(0));
    std::vector<double> latencies;
    for (auto _ : state) {
        const int aFrom = a.probe.mark();
        const int bFrom = b.probe.mark();
        b.probe.request(cmd(QStringLiteral("detect"), {{QStringLiteral("on"), true}}));
        a.probe.request(cmd(QStringLiteral("emit"), {{QStringLiteral("every"), kBurstEvery}}));
        QElapsedTimer clock;
        clock.start();
        const qint64 limit = qint64(bursts) * kBurstEvery * 1000 / kRate * 3 + 5000;
        int detected = 0;
        while (detected < bursts && clock.elapsed() < limit) {
            QTest::qWait(50);
            detected = 0;
            for (int i = bFrom; i < b.probe.lines().size(); ++i)
                detected += b.probe.lines().at(i).value(QStringLiteral("event")).toString() == QLatin1String("detected");
        }
        a.probe.request(cmd(QStringLiteral("emit"), {{QStringLiteral("every"), 0}}));
        b.probe.request(cmd(QStringLiteral("detect"), {{QStringLiteral("on"), false}}));

        std::vector<double> emitted;
        for (int i = aFrom; i < a.probe.lines().size(); ++i) {
            const QJsonObject &line = a.probe.lines().at(i);
            if (line.value(QStringLiteral("event")).toString() == QLatin1String("emitted"))
                emitted.push_back(line.value(QStringLiteral("t")).toDouble());
        }
        for (int i = bFrom; i < b.probe.lines().size(); ++i) {
            const QJsonObject &line = b.probe.lines().at(i);
            if (line.value(QStringLiteral("event")).toString() != QLatin1String("detected"))
                continue;
            const double t = line.value(QStringLiteral("t")).toDouble();
            // The latest burst started before it; one further back than the burst spacing is
            // not this one.
            double best = -1.0;
            for (double e : emitted) {
                if (e <= t)
                    best = e;
            }
            const double ms = (t - best) / 1000.0;
            if (best >= 0.0 && ms < 1000.0 * kBurstEvery / kRate)
                latencies.push_back(ms);
        }
        state.SetIterationTime(percentile(latencies, 0.5) / 1000.0);
    }
    const double floor = 2.0 * kBlock * 1000.0 / kRate;
    const double median = percentile(latencies, 0.5);
    const double p95 = percentile(latencies, 0.95);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["floor_ms"] = floor;
    state.counters["bursts"] = double(latencies.size());
    std::printf("mouth-to-ear over %zu bursts: median %.2f ms, 95th percentile %.2f ms; floor for %d-frame blocks at %d Hz: %.2f ms\n",
                latencies.size(), median, p95, kBlock, kRate, floor);
    std::fflush(stdout);
    if (latencies.empty())
        state.SkipWithError("no burst arrived");
}

} // namespace

BENCHMARK(BM_MouthToEar)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_mouth_to_ear"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_rig.reset();
    benchmark::Shutdown();
    return 0;
}
