// One JACK test client on one JACK server, in a process of its own: a process can be a client of
// only one JACK server, and the end-to-end session test listens to a server per client. Driven by
// JSON lines on standard input, answered by one JSON line each:
//   {"cmd": "ports", "pattern"}            -> {"ports": [...]}
//   {"cmd": "connect", "from", "to"}       -> {"ok": bool}
//   {"cmd": "wire", "from", "to"}          -> {"ok": bool, "wired": all wires connected now}
//        a wire is kept: re-made every 100 ms whenever it is missing (a client restarting its
//        stream makes new ports)
//   {"cmd": "sine", "frequency", "amplitude"} -> {"ok": true}
//   {"cmd": "xruns"}                       -> {"xruns": the server's xruns since the probe opened}
//   {"cmd": "record", "frames", "frequencies": [...]}
//        -> {"left": [amplitude per frequency], "right": [...]} (Goertzel, two stretches in a row)
//   {"cmd": "record", "frames", "frequencies", "window"}
//        -> {"peak": [...], "at": [...]}: the left input alone, cut into windows of that many
//        frames; per frequency the loudest window's amplitude and its index (for short sounds
//        that come at a moment the test does not know, and the order of their notes)
// The server is the first argument.

#include "JackTestClient.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "JackWires.h"
#include "StdinCommands.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

void answer(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

double amplitude(const QVector<float> &samples, double frequency, int rate)
{
    if (samples.isEmpty() || rate <= 0)
        return 0.0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / samples.size();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        answer({{QStringLiteral("event"), QStringLiteral("error")}});
        return 2;
    }
    JackTestClient client(QString::fromLocal8Bit(argv[1]));
    if (!client.open()) {
        answer({{QStringLiteral("event"), QStringLiteral("error")}});
        return 1;
    }
    answer({{QStringLiteral("event"), QStringLiteral("ready")}, {QStringLiteral("name"), client.name()}});

    JackWires wires(client.handle());

    StdinCommands commands([&](const QJsonObject &command) {
        const QString cmd = command.value(QStringLiteral("cmd")).toString();
        QJsonObject reply;
        if (wires.handle(command, &reply)) {
            answer(reply);
        } else if (cmd == QLatin1String("ports")) {
            answer({{QStringLiteral("ports"),
                     QJsonArray::fromStringList(client.ports(command.value(QStringLiteral("pattern")).toString()))}});
        } else if (cmd == QLatin1String("connect")) {
            answer({{QStringLiteral("ok"), client.connectPorts(command.value(QStringLiteral("from")).toString(),
                                                               command.value(QStringLiteral("to")).toString())}});
        } else if (cmd == QLatin1String("sine")) {
            client.setSine(command.value(QStringLiteral("frequency")).toDouble(),
                           float(command.value(QStringLiteral("amplitude")).toDouble()));
            answer({{QStringLiteral("ok"), true}});
        } else if (cmd == QLatin1String("xruns")) {
            answer({{QStringLiteral("xruns"), client.xruns()}});
        } else if (cmd == QLatin1String("record") && command.contains(QStringLiteral("window"))) {
            const int frames = command.value(QStringLiteral("frames")).toInt(12000);
            const int window = qMax(64, command.value(QStringLiteral("window")).toInt());
            const QVector<float> left = client.record(0, frames, frames * 1000 / qMax(1, client.sampleRate()) + 5000);
            QJsonArray peaks;
            QJsonArray at;
            for (const QJsonValue &f : command.value(QStringLiteral("frequencies")).toArray()) {
                double peak = 0.0;
                int loudest = -1;
                for (int start = 0; start + window <= left.size(); start += window) {
                    const double level = amplitude(left.mid(start, window), f.toDouble(), client.sampleRate());
                    if (level > peak) {
                        peak = level;
                        loudest = start / window;
                    }
                }
                peaks.append(peak);
                at.append(loudest);
            }
            answer({{QStringLiteral("peak"), peaks}, {QStringLiteral("at"), at},
                    {QStringLiteral("complete"), !left.isEmpty()}});
        } else if (cmd == QLatin1String("record")) {
            const int frames = command.value(QStringLiteral("frames")).toInt(12000);
            const QVector<float> left = client.record(0, frames);
            const QVector<float> right = client.record(1, frames);
            QJsonArray l;
            QJsonArray r;
            for (const QJsonValue &f : command.value(QStringLiteral("frequencies")).toArray()) {
                l.append(amplitude(left, f.toDouble(), client.sampleRate()));
                r.append(amplitude(right, f.toDouble(), client.sampleRate()));
            }
            answer({{QStringLiteral("left"), l}, {QStringLiteral("right"), r},
                    {QStringLiteral("complete"), !left.isEmpty() && !right.isEmpty()}});
        } else if (cmd == QLatin1String("quit")) {
            QCoreApplication::quit();
            return;
        } else {
            answer({{QStringLiteral("error"), cmd}});
        }
    });
    const int status = app.exec();
    client.close();
    return status;
}
