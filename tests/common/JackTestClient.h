#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <memory>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

// A small JACK client for tests: two input ports ("in_1", "in_2") that it can record, and one
// output port ("out_1") that plays a sine of a chosen frequency and level. Tests wire it to the
// client's own ports to hear what the client plays and to feed it a signal.
class JackTestClient
{
public:
    explicit JackTestClient(const QString &serverName, const QString &clientName = QStringLiteral("tester"));
    ~JackTestClient();
    JackTestClient(const JackTestClient &) = delete;
    JackTestClient &operator=(const JackTestClient &) = delete;

    bool open();
    // Why the last open() failed: libjack's status bits, or the step that failed.
    QString openError() const { return m_openError; }
    void close();
    QString name() const { return m_name; }
    jack_client_t *handle() const { return m_client; }
    int sampleRate() const;

    QStringList ports(const QString &pattern = QString()) const;
    bool connectPorts(const QString &source, const QString &destination);
    bool disconnectPorts(const QString &source, const QString &destination);
    // The ports a port is connected to.
    QStringList connections(const QString &port) const;

    // Records the next frames of both inputs; waits at most timeoutMs. Returns the samples of
    // the given input (0 or 1), empty on time-out.
    QVector<float> record(int input, int frames, int timeoutMs = 5000);
    // The output port's signal: a sine; amplitude 0 for silence.
    void setSine(double frequency, float amplitude);
    // The server's xruns (a cycle of any of its clients late) since open().
    int xruns() const { return m_xruns.load(); }
    // Clients of other processes that joined the server since open().
    int clientsJoined() const { return m_clientsJoined.load(); }

    // Analysis helpers for recorded signals.
    static float peak(const QVector<float> &samples);
    // Frequency from the median period between rising zero crossings.
    static double frequency(const QVector<float> &samples, int sampleRate);

private:
    static int processCallback(unsigned int frames, void *self);
    static int xrunCallback(void *self);
    static void clientRegistrationCallback(const char *name, int registered, void *self);
    int process(unsigned int frames);

    QString m_server;
    QString m_openError;
    QString m_name;
    jack_client_t *m_client = nullptr;
    jack_port_t *m_inputs[2] = {nullptr, nullptr};
    jack_port_t *m_output = nullptr;

    // Long enough for a stretch that waits for a short sound due within a poll or two.
    static constexpr int kCapacity = 48000 * 10;
    std::unique_ptr<float[]> m_recorded[2];
    std::atomic<int> m_wanted{0};
    std::atomic<int> m_recordedFrames{0};
    std::atomic<double> m_sineFrequency{0.0};
    std::atomic<float> m_sineAmplitude{0.0f};
    double m_sinePhase = 0.0;
    std::atomic<int> m_xruns{0};
    std::atomic<int> m_clientsJoined{0};
};
