/*
 * Plays and records audio through a JACK server, with libjack's thread doing the work and the
 * test's thread polling for the result. open() registers the ports and callbacks and activates the
 * client, after which process() runs once per cycle until close(). record() and process() share
 * the buffers through two atomics: m_wanted carries the request, m_recordedFrames the progress.
 * The analysis helpers work on the returned samples and need no server.
 */
#include "JackTestClient.h"

#include <QDeadlineTimer>
#include <QTest>

#include <jack/jack.h>

#include <algorithm>
#include <cmath>

JackTestClient::JackTestClient(const QString &serverName, const QString &clientName)
    : m_server(serverName)
    , m_name(clientName)
{
    // Allocated once at full capacity, because the process callback runs in real time and must not
    // allocate.
    m_recorded[0].reset(new float[kCapacity]());
    m_recorded[1].reset(new float[kCapacity]());
}

JackTestClient::~JackTestClient()
{
    close();
}

bool JackTestClient::open()
{
    // Tests retry an open that failed on a server just started; a client left half open by the
    // failed try would hold the exact name, and every retry would then be refused for it.
    close();
    const QByteArray server = m_server.toUtf8();
    const QByteArray name = m_name.toUtf8();
    jack_status_t status;
    // With these options libjack neither launches a server of its own nor alters the client name
    // on a clash: the open fails instead, so port names built from name() stay right.
    m_client = jack_client_open(name.constData(),
                                jack_options_t(JackNoStartServer | JackServerName | JackUseExactName),
                                &status, server.constData());
    m_openError.clear();
    if (!m_client) {
        m_openError = QStringLiteral("jack_client_open failed, status 0x%1").arg(unsigned(status), 0, 16);
        return false;
    }
    m_inputs[0] = jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_inputs[1] = jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_output = jack_port_register(m_client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!m_inputs[0] || !m_inputs[1] || !m_output) {
        m_openError = QStringLiteral("port registration failed");
        close();
        return false;
    }
    // Callbacks have to be set before jack_activate(), since libjack does not accept them on an
    // active client.
    jack_set_process_callback(m_client, &JackTestClient::processCallback, this);
    jack_set_xrun_callback(m_client, &JackTestClient::xrunCallback, this);
    jack_set_client_registration_callback(m_client, &JackTestClient::clientRegistrationCallback, this);
    if (jack_activate(m_client) != 0) {
        m_openError = QStringLiteral("jack_activate failed");
        close();
        return false;
    }
    return true;
}

void JackTestClient::close()
{
    if (!m_client)
        return;
    jack_deactivate(m_client);
    jack_client_close(m_client);
    // The null handle makes a second close() do nothing and lets the query and connect methods
    // return empty, zero or false.
    m_client = nullptr;
}

void JackTestClient::clientRegistrationCallback(const char *, int registered, void *self)
{
    // libjack also calls this with 0 when a client leaves; only arrivals are counted.
    if (registered)
        static_cast<JackTestClient *>(self)->m_clientsJoined.fetch_add(1);
}

int JackTestClient::xrunCallback(void *self)
{
    static_cast<JackTestClient *>(self)->m_xruns.fetch_add(1);
    return 0;
}

int JackTestClient::sampleRate() const
{
    return m_client ? int(jack_get_sample_rate(m_client)) : 0;
}

QStringList JackTestClient::ports(const QString &pattern) const
{
    QStringList result;
    if (!m_client)
        return result;
    const QByteArray expression = pattern.toUtf8();
    // The pattern is a regular expression on the full port name; a null pointer matches every
    // port. The result is null when nothing matches.
    const char **names = jack_get_ports(m_client, pattern.isEmpty() ? nullptr : expression.constData(),
                                        nullptr, 0);
    if (names) {
        for (const char **name = names; *name; ++name)
            result.append(QString::fromUtf8(*name));
        jack_free(names);
    }
    return result;
}

bool JackTestClient::connectPorts(const QString &source, const QString &destination)
{
    return m_client
        && jack_connect(m_client, source.toUtf8().constData(), destination.toUtf8().constData()) == 0;
}

bool JackTestClient::disconnectPorts(const QString &source, const QString &destination)
{
    return m_client
        && jack_disconnect(m_client, source.toUtf8().constData(), destination.toUtf8().constData()) == 0;
}

QStringList JackTestClient::connections(const QString &port) const
{
    QStringList result;
    if (!m_client)
        return result;
    jack_port_t *handle = jack_port_by_name(m_client, port.toUtf8().constData());
    if (!handle)
        return result;
    // Unlike jack_port_get_connections(), this call also works for ports that belong to other
    // clients.
    const char **names = jack_port_get_all_connections(m_client, handle);
    if (names) {
        for (const char **name = names; *name; ++name)
            result.append(QString::fromUtf8(*name));
        jack_free(names);
    }
    return result;
}

QVector<float> JackTestClient::record(int input, int frames, int timeoutMs)
{
    // A request for 0 frames becomes 1, and one beyond the buffers is shortened to kCapacity, so
    // the result can be shorter than asked.
    frames = qBound(1, frames, kCapacity);
    m_wanted.store(0, std::memory_order_release);
    m_recordedFrames.store(0, std::memory_order_release);
    // The new length is published last, with release order, so that the callback, on acquiring it,
    // also sees the count set back to 0. In the other order a cycle could append at the old
    // position.
    m_wanted.store(frames, std::memory_order_release);
    QDeadlineTimer deadline(timeoutMs);
    while (m_recordedFrames.load(std::memory_order_acquire) < frames) {
        if (deadline.hasExpired())
            return QVector<float>();
        QTest::qWait(10);
    }
    m_wanted.store(0, std::memory_order_release);
    // Both inputs were recorded over the same cycles but only one is returned; another call
    // records a new stretch. An input outside 0 and 1 is clamped to the nearer one.
    const float *data = m_recorded[qBound(0, input, 1)].get();
    return QVector<float>(data, data + frames);
}

void JackTestClient::setSine(double frequency, float amplitude)
{
    m_sineFrequency.store(frequency);
    m_sineAmplitude.store(amplitude);
}

int JackTestClient::processCallback(unsigned int frames, void *self)
{
    return static_cast<JackTestClient *>(self)->process(frames);
}

int JackTestClient::process(unsigned int frames)
{
    const int wanted = m_wanted.load(std::memory_order_acquire);
    int recorded = m_recordedFrames.load(std::memory_order_relaxed);
    if (wanted > 0 && recorded < wanted) {
        // The last cycle is usually taken in part: with 300 frames wanted and cycles of 128, the
        // takes are 128, 128 and 44.
        const int take = qMin<int>(int(frames), wanted - recorded);
        for (int i = 0; i < 2; ++i) {
            const auto *in = static_cast<const float *>(jack_port_get_buffer(m_inputs[i], frames));
            std::copy(in, in + take, m_recorded[i].get() + recorded);
        }
        // Stored only after both copies, with release order, so that record() finds the samples in
        // place once it reads the full count.
        m_recordedFrames.store(recorded + take, std::memory_order_release);
    }

    auto *out = static_cast<float *>(jack_port_get_buffer(m_output, frames));
    // Phase advance per frame: 480 Hz at 48000 Hz gives 2π/100, one period every 100 frames.
    const double step = 2.0 * M_PI * m_sineFrequency.load() / double(jack_get_sample_rate(m_client));
    const float amplitude = m_sineAmplitude.load();
    for (unsigned int i = 0; i < frames; ++i) {
        // The phase carries over from cycle to cycle, so the sine has no jump at block edges or
        // when the frequency changes. Only process() touches it, hence no atomic.
        m_sinePhase += step;
        out[i] = amplitude * float(std::sin(m_sinePhase));
    }
    // Whole turns are dropped so that the phase stays small and keeps its precision in a long run.
    m_sinePhase = std::fmod(m_sinePhase, 2.0 * M_PI);
    return 0;
}

float JackTestClient::peak(const QVector<float> &samples)
{
    float result = 0.0f;
    for (float sample : samples)
        result = qMax(result, std::fabs(sample));
    return result;
}

double JackTestClient::frequency(const QVector<float> &samples, int sampleRate)
{
    // The median of the periods between rising zero crossings (each placed between its two
    // samples by linear interpolation): a block lost to an overrun on a loaded machine moves one
    // period, not the estimate.
    QVector<double> crossings;
    for (int i = 1; i < samples.size(); ++i) {
        const float a = samples[i - 1];
        const float b = samples[i];
        // The signs of a and b guarantee b - a is above zero. With samples 9 and 10 at -0.25 and
        // 0.75, the crossing lies at 9 + 0.25 / 1.0 = 9.25.
        if (a < 0.0f && b >= 0.0f)
            crossings.append(double(i - 1) + double(-a) / double(b - a));
    }
    // Three crossings give two periods, the least accepted here; silence or a very short recording
    // yields 0.
    if (crossings.size() < 3)
        return 0.0;
    QVector<double> periods;
    for (int i = 1; i < crossings.size(); ++i)
        periods.append(crossings[i] - crossings[i - 1]);
    std::sort(periods.begin(), periods.end());
    // Periods of 100, 100 and 140 frames give 100, so 480 Hz at 48000, where their mean would give
    // about 424. An even number of periods takes the upper of the middle two.
    const double period = periods[periods.size() / 2];
    return period > 0.0 ? sampleRate / period : 0.0;
}
