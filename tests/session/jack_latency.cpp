// A JACK client that times sound through a chain of programs: on "emit" it plays a short burst
// on its output every so many frames and reports when each burst started; on "detect" it
// reports when a burst arrives at its input. Times are the JACK server's clock in microseconds
// (jack_frames_to_time), which on Linux is the system's monotonic clock, so times from two
// servers on one machine can be compared. JSON lines:
//   {"cmd": "wire", "from", "to"}      keeps a connection made (also to "Name-01:port")
//   {"cmd": "wired"}                   -> {"wired": bool}
//   {"cmd": "emit", "every": frames}   bursts from now on ("every": 0 stops)
//   {"cmd": "detect", "on": bool}
//   out: {"event": "ready", "name"}, {"event": "emitted", "t"}, {"event": "detected", "t"}
// The server is the first argument.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "JackWires.h"
#include "StdinCommands.h"

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace {

constexpr int kBurstFrames = 16;
constexpr float kBurstLevel = 0.8f;
constexpr float kThreshold = 0.2f;
// After a detection the input is ignored this long, so one burst is reported once.
constexpr int kDeafFrames = 4800;
constexpr int kEvents = 1024;

struct Event {
    int kind; // 0 emitted, 1 detected
    jack_time_t time;
};

struct Probe {
    jack_client_t *client = nullptr;
    jack_port_t *in = nullptr;
    jack_port_t *out = nullptr;
    std::atomic<int> every{0};
    std::atomic<bool> detect{false};
    int countdown = 0;
    int burstLeft = 0;
    int deaf = 0;
    // Single producer (the process callback), single consumer (the main thread).
    Event events[kEvents];
    std::atomic<unsigned> written{0};
    unsigned read = 0;

    void push(int kind, jack_time_t time)
    {
        const unsigned w = written.load(std::memory_order_relaxed);
        if (w - read >= kEvents)
            return;
        events[w % kEvents] = {kind, time};
        written.store(w + 1, std::memory_order_release);
    }
};

int process(jack_nframes_t frames, void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    auto *out = static_cast<float *>(jack_port_get_buffer(p->out, frames));
    auto *in = static_cast<const float *>(jack_port_get_buffer(p->in, frames));
    const jack_nframes_t start = jack_last_frame_time(p->client);
    const int every = p->every.load(std::memory_order_relaxed);
    const bool detect = p->detect.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = 0.0f;
        if (every > 0) {
            if (p->countdown <= 0) {
                p->countdown = every;
                p->burstLeft = kBurstFrames;
                p->push(0, jack_frames_to_time(p->client, start + i));
            }
            --p->countdown;
            if (p->burstLeft > 0) {
                out[i] = kBurstLevel;
                --p->burstLeft;
            }
        }
        if (p->deaf > 0) {
            --p->deaf;
        } else if (detect && std::fabs(in[i]) > kThreshold) {
            p->push(1, jack_frames_to_time(p->client, start + i));
            p->deaf = kDeafFrames;
        }
    }
    return 0;
}

void answer(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    Probe probe;
    jack_status_t status;
    probe.client = jack_client_open("latency", jack_options_t(JackNoStartServer | JackServerName), &status, argv[1]);
    if (!probe.client) {
        answer({{QStringLiteral("event"), QStringLiteral("error")}});
        return 1;
    }
    probe.in = jack_port_register(probe.client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    probe.out = jack_port_register(probe.client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(probe.client, process, &probe);
    if (!probe.in || !probe.out || jack_activate(probe.client) != 0) {
        answer({{QStringLiteral("event"), QStringLiteral("error")}});
        return 1;
    }
    const QString name = QString::fromUtf8(jack_get_client_name(probe.client));
    answer({{QStringLiteral("event"), QStringLiteral("ready")}, {QStringLiteral("name"), name}});

    JackWires wires(probe.client);

    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
        const unsigned w = probe.written.load(std::memory_order_acquire);
        for (; probe.read != w; ++probe.read) {
            const Event &e = probe.events[probe.read % kEvents];
            answer({{QStringLiteral("event"), e.kind == 0 ? QStringLiteral("emitted") : QStringLiteral("detected")},
                    {QStringLiteral("t"), double(e.time)}});
        }
    });
    pump.start(10);

    StdinCommands commands([&](const QJsonObject &command) {
        const QString cmd = command.value(QStringLiteral("cmd")).toString();
        QJsonObject reply;
        if (wires.handle(command, &reply)) {
            answer(reply);
        } else if (cmd == QLatin1String("emit")) {
            probe.every.store(command.value(QStringLiteral("every")).toInt(), std::memory_order_relaxed);
            answer({{QStringLiteral("ok"), true}});
        } else if (cmd == QLatin1String("detect")) {
            probe.detect.store(command.value(QStringLiteral("on")).toBool(), std::memory_order_relaxed);
            answer({{QStringLiteral("ok"), true}});
        } else if (cmd == QLatin1String("quit")) {
            QCoreApplication::quit();
            return;
        }
    });
    const int result = app.exec();
    jack_deactivate(probe.client);
    jack_client_close(probe.client);
    return result;
}
