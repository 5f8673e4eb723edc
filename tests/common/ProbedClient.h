#pragma once

#include "JackServer.h"
#include "LineProcess.h"

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <QList>

#include <functional>
#include <memory>

// One whole client in an end-to-end session test: its JACK dummy server, a home of its own, a
// JACK probe process (tests/session/jack_probe.cpp) that plays the client's own tone into its input
// and records its output, and either a client process without a window
// (tests/session/session_client.cpp, driven by JSON lines) or the test's own process, which then
// builds the application window itself with environment().
class ProbedClient
{
public:
    // The tones of the clients by index, and the amplitudes that count as heard and as absent.
    static constexpr double kTones[3] = {500.0, 1100.0, 1700.0};
    static constexpr float kToneLevel = 0.3f;
    static constexpr double kHeard = 0.05;
    static constexpr double kSilent = 0.01;

    ProbedClient(int index, const QString &userId, const QString &name, const QString &token);
    ~ProbedClient();

    // The JACK server, the home and the probe, then the client process with its wires.
    bool start(QString *why) { return startServer(why) && startProcess(why); }
    // The client process with its wires, once startServer() is done.
    bool startProcess(QString *why);
    // Only the JACK server, the home and the probe: the client then runs in the test's process,
    // with environment(), and wireToStream() once its engine is up.
    bool startServer(QString *why);
    // Ends the JACK server with the signal (SIGTERM, SIGKILL) and starts it again under the same
    // name, with the probe, whose wires wait for the client's stream to come back.
    bool restartServer(int signalNumber, QString *why);
    // Wires the probe to the client's stream, waits until the engine opened the device saved in
    // its settings (checked with the given test) and starts the tone.
    bool wireToStream(QString *why, const std::function<bool()> &devicesChosen);
    QProcessEnvironment environment() const { return m_env; }
    // Sets a variable of the client's environment, between startServer() and startProcess().
    void setEnvironmentValue(const QString &name, const QString &value) { m_env.insert(name, value); }
    QString home() const { return m_home.path(); }

    void stop();

    bool finishedCleanly() const { return m_client->finishedCleanly(); }
    QString exitText() const { return m_client->exitText(); }
    QString stderrText() const { return m_client->stderrText() + m_probe->stderrText(); }
    // After stop(): empty when the client ended cleanly and neither it nor its probe printed a
    // sanitizer report (see LineProcess::fault()).
    QString fault() const { return m_client->fault(m_probe->stderrText()); }
    QByteArray jackOutput() const { return m_jack.output(); }

    int mark() const { return m_client->mark(); }
    int indexOf(const QString &name, int from, const QString &message = QString()) const
    {
        return m_client->indexOf(name, from, message);
    }
    void send(const QJsonObject &command) { m_client->send(command); }
    // Sends a command and returns the state the client answers with.
    QJsonObject command(const QJsonObject &command);
    QJsonObject state();
    // The xruns of the client's JACK server since its probe opened; -1 when the probe can't tell.
    int xruns();
    QJsonObject waitFor(const QString &name, int from, int timeoutMs)
    {
        return m_client->waitForEvent(name, from, timeoutMs);
    }
    bool waitForValue(const QString &name, bool value, int from, int timeoutMs = 15000);

    // What the client plays out at that frequency, per channel (two quarter-second stretches).
    void listen(double *left, double *right, double frequency);
    double heard(double frequency);
    // The loudest of the frequencies on either channel.
    double heardAny(const QList<double> &frequencies);
    // Listens to the left output for frames frames, cut into windows of windowFrames: per
    // frequency the loudest window's amplitude ("peak") and its index ("at"), for a short sound
    // that comes at a moment the test does not know.
    QJsonObject sweep(const QList<double> &frequencies, int frames, int windowFrames);
    // Waits until the client hears the tone (expect true) or no longer hears it (false) on both
    // channels. A loaded machine makes a block late now and then, so one quiet stretch proves
    // nothing: the stretch is taken again until the answer comes or time runs out.
    bool hears(double frequency, bool expect, int timeoutMs = 20000, double *level = nullptr);

    const QString &userId() const { return m_userId; }
    const QString &name() const { return m_name; }
    const QString &token() const { return m_token; }
    double tone() const { return kTones[m_index]; }

private:
    bool startClient(QString *why);
    bool startProbe(QString *why);
    bool waitForWires(int timeoutMs);

    int m_index;
    QString m_userId;
    QString m_name;
    QString m_token;
    JackServer m_jack;
    QTemporaryDir m_home;
    std::unique_ptr<LineProcess> m_client = std::make_unique<LineProcess>();
    QProcessEnvironment m_env;
    QString m_probeName;
    int m_starts = 0;
    std::unique_ptr<LineProcess> m_probe = std::make_unique<LineProcess>();
};
