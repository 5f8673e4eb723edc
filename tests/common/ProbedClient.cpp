/*
 * Brings up a JACK server, a probe process and a client process, in that order, and measures what
 * the client plays by asking the probe to record. Both processes are driven with JSON: commands go
 * out, and answers are awaited as events by name or as the reply to a request. startServer() fills
 * m_env, which the probe and the client are both started with, so it comes before startProcess()
 * or wireToStream(). The tone starts once the wires hold and the chosen devices are open. stop()
 * ends the processes in the opposite order, the server last.
 */
#include "ProbedClient.h"

#include "ClientHome.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QTest>

#include <algorithm>

// Before C++17 a static constexpr array that is indexed at run time also needs this definition
// outside the class, or linking fails.
constexpr double ProbedClient::kTones[3];

ProbedClient::ProbedClient(int index, const QString &userId, const QString &name, const QString &token)
    : m_index(index), m_userId(userId), m_name(name), m_token(token)
{
    // For a look at a failed run: the clients' logs and settings stay where they were.
    if (qEnvironmentVariableIsSet("TALLOWMERE_KEEP_TEST_HOMES")) {
        // QTemporaryDir would otherwise delete the directory along with this object.
        m_home.setAutoRemove(false);
        qInfo("%s's home: %s", qPrintable(name), qPrintable(m_home.path()));
    }
}

ProbedClient::~ProbedClient()
{
    stop();
}

bool ProbedClient::startServer(QString *why)
{
    // A machine busy with sanitizer builds can be slow to bring a server up: a few tries.
    bool jack = false;
    QByteArray jackSaid;
    // Up to five tries, a second apart. The output of each failed try is collected before stop(),
    // so the final message covers all of them.
    for (int attempt = 0; attempt < 5 && !jack; ++attempt) {
        jack = m_jack.start(2, 2);
        if (!jack) {
            QTest::qWait(1000);
            jackSaid += m_jack.output();
            m_jack.stop();
        }
    }
    if (!jack) {
        *why = QStringLiteral("JACK server did not come up: ") + QString::fromLocal8Bit(jackSaid);
        return false;
    }
    if (!m_home.isValid()) {
        *why = QStringLiteral("no temporary home");
        return false;
    }
    // Needs the running server's name. It is not built again in restartServer(), so values set
    // with setEnvironmentValue() survive a restart of the server.
    m_env = ClientHome::environment(m_home.path(), m_jack.name());
    return startProbe(why);
}

bool ProbedClient::startProbe(QString *why)
{
    const QString home = m_home.path();
    // The probe first: once it is in, the server takes clients, and the client's engine finds it
    // when it scans the devices.
    if (!m_probe->start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_jack_probe"),
                       {m_jack.name()}, m_env, home + QStringLiteral("/probe-stderr.txt"))) {
        *why = QStringLiteral("the JACK probe did not start");
        return false;
    }
    const QJsonObject ready = m_probe->waitForEvent(QStringLiteral("ready"), 0, 15000);
    m_probeName = ready.value(QStringLiteral("name")).toString();
    // A timeout gives an object without "name", which reads as an empty string here, so this one
    // check covers both a silent probe and one that reports no name.
    if (m_probeName.isEmpty()) {
        *why = QStringLiteral("the JACK probe did not open: ") + m_probe->stderrText();
        return false;
    }
    // The client's stream comes up once its engine has scanned the devices, and may be restarted
    // while the devices are chosen: the probe keeps its wires made.
    const QPair<QString, QString> wires[3] = {
        {m_probeName + QStringLiteral(":out_1"), QStringLiteral("Tallowmere:inport 0")},
        {QStringLiteral("Tallowmere:outport 0"), m_probeName + QStringLiteral(":in_1")},
        {QStringLiteral("Tallowmere:outport 1"), m_probeName + QStringLiteral(":in_2")}};
    // These requests only tell the probe which ports belong together; the client's ports need not
    // exist yet. waitForWires() finds out later whether the connections are made.
    for (const auto &wire : wires) {
        m_probe->request({{QStringLiteral("cmd"), QStringLiteral("wire")},
                         {QStringLiteral("from"), wire.first}, {QStringLiteral("to"), wire.second}});
    }
    return true;
}

bool ProbedClient::restartServer(int signalNumber, QString *why)
{
    // The probe is a client of the server, so it ends before the server is signalled and a new one
    // is started against the new server.
    m_probe->stop();
    m_jack.signal(signalNumber);
    if (!m_jack.startAgain()) {
        *why = QStringLiteral("the JACK server did not come up again: ") + QString::fromLocal8Bit(m_jack.output().right(2000));
        return false;
    }
    // startProbe() looks for "ready" from index 0, so it gets a new object that holds no events of
    // the previous probe.
    m_probe = std::make_unique<LineProcess>();
    return startProbe(why);
}

bool ProbedClient::startProcess(QString *why)
{
    if (!startClient(why))
        return false;
    // A client whose engine could not reach the server when it scanned the devices (a busy
    // machine) has no stream; it gets one more start.
    if (!waitForWires(40000)) {
        qWarning("%s: no stream; starting the client again. It said: %s", qPrintable(m_name),
                 qPrintable(m_client->stderrText().right(2000)));
        // The first client is stopped before its object is replaced. A failure of the second start
        // is final, and wireToStream() below gives the second client its own 40 seconds for the
        // wires.
        m_client->stop();
        m_client = std::make_unique<LineProcess>();
        if (!startClient(why))
            return false;
    }
    // Both directions have to report "system"; with just one of them on that device the wait goes
    // on.
    return wireToStream(why, [this] {
        const QJsonObject devices = state();
        return devices.value(QStringLiteral("inputDevice")).toString() == QLatin1String("system")
            && devices.value(QStringLiteral("outputDevice")).toString() == QLatin1String("system");
    });
}

bool ProbedClient::wireToStream(QString *why, const std::function<bool()> &devicesChosen)
{
    // On failure the server's port list and the end of the client's log go into the message, which
    // shows whether the ports were missing or present but not wired.
    if (!waitForWires(40000)) {
        const QJsonArray ports = m_probe->request({{QStringLiteral("cmd"), QStringLiteral("ports")}})
                                     .value(QStringLiteral("ports")).toArray();
        *why = QStringLiteral("the client's stream ports are not there to wire; the server has %1; the client says %2")
                   .arg(QString::fromUtf8(QJsonDocument(ports).toJson()), m_client->stderrText().right(3000));
        return false;
    }
    // The device the user chose before (saved in the settings) is the one the engine opens, even
    // with the probe's ports on the same server and a busy machine that leaves some of the
    // engine's questions to the server unanswered.
    QElapsedTimer picking;
    picking.start();
    // Asked once before any waiting, then every 500 ms for up to 30 seconds, so a client that is
    // already on its device loses no time.
    bool chosen = devicesChosen();
    while (!chosen && picking.elapsed() < 30000) {
        QTest::qWait(500);
        chosen = devicesChosen();
    }
    // The wires are checked a second time because opening the chosen device may have restarted the
    // stream, and with it the ports that were wired above.
    if (!chosen || !waitForWires(40000)) {
        *why = QStringLiteral("the client did not open the device saved in its settings");
        return false;
    }
    // The index picks the tone, so it has to be 0, 1 or 2. Different tones let a test tell by
    // frequency which client it hears.
    m_probe->request({{QStringLiteral("cmd"), QStringLiteral("sine")},
                     {QStringLiteral("frequency"), kTones[m_index]}, {QStringLiteral("amplitude"), kToneLevel}});
    return true;
}

bool ProbedClient::startClient(QString *why)
{
    // The counter gives each start its own log, client-stderr-1.txt and then client-stderr-2.txt,
    // so a second start does not write into the first one's file.
    const QString log = m_home.path() + QStringLiteral("/client-stderr-%1.txt").arg(++m_starts);
    if (!m_client->start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client"),
                         QStringList(), m_env, log)
        || m_client->waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
        *why = QStringLiteral("the client did not come up: ") + m_client->stderrText();
        return false;
    }
    return true;
}

bool ProbedClient::waitForWires(int timeoutMs)
{
    // True once the probe's three wires to the client's stream have held for a second.
    QElapsedTimer clock;
    clock.start();
    int steady = 0;
    // Ten good answers in a row, 100 ms apart, make the second. One bad answer starts the count
    // over: nine good ones, a miss and nine more still leave steady at 9.
    while (clock.elapsed() < timeoutMs && steady < 10) {
        // A reply without "wired" reads as false, so a probe that does not answer counts as not
        // wired.
        const bool wired = m_probe->request({{QStringLiteral("cmd"), QStringLiteral("wired")}})
                               .value(QStringLiteral("wired")).toBool();
        steady = wired ? steady + 1 : 0;
        QTest::qWait(100);
    }
    return steady >= 10;
}

void ProbedClient::stop()
{
    // The client and the probe go before the server they are connected to, so neither sees it
    // vanish while running.
    if (m_client)
        m_client->stop();
    m_probe->stop();
    m_jack.stop();
}

QJsonObject ProbedClient::command(const QJsonObject &command)
{
    // The mark is taken before sending, so an older "state" event is not mistaken for the answer
    // and a quick answer is not missed.
    const int from = mark();
    send(command);
    return m_client->waitForEvent(QStringLiteral("state"), from, 10000);
}

QJsonObject ProbedClient::state()
{
    return command({{QStringLiteral("cmd"), QStringLiteral("state")}});
}

int ProbedClient::xruns()
{
    return m_probe->request({{QStringLiteral("cmd"), QStringLiteral("xruns")}}).value(QStringLiteral("xruns")).toInt(-1);
}

bool ProbedClient::waitForValue(const QString &name, bool value, int from, int timeoutMs)
{
    // Events of that name with the other value are passed over and the wait continues. An event
    // without "value" counts as false.
    return !m_client->waitForEvent(name, from, timeoutMs, [value](const QJsonObject &e) {
                return e.value(QStringLiteral("value")).toBool() == value;
            }).isEmpty();
}

void ProbedClient::listen(double *left, double *right, double frequency)
{
    QJsonObject heard;
    // A recording the probe reports as incomplete is taken again, three times at most; after that
    // the last one is used as it is.
    for (int attempt = 0; attempt < 3 && !heard.value(QStringLiteral("complete")).toBool(); ++attempt) {
        // 12000 frames are a quarter of a second at 48 kHz.
        heard = m_probe->request({{QStringLiteral("cmd"), QStringLiteral("record")},
                                 {QStringLiteral("frames"), 12000},
                                 {QStringLiteral("frequencies"), QJsonArray{frequency}}});
        if (!heard.value(QStringLiteral("complete")).toBool())
            qWarning("%s: incomplete recording %s", qPrintable(m_name),
                     QJsonDocument(heard).toJson(QJsonDocument::Compact).constData());
    }
    *left = heard.value(QStringLiteral("left")).toArray().at(0).toDouble(-1.0);
    *right = heard.value(QStringLiteral("right")).toArray().at(0).toDouble(-1.0);
}

double ProbedClient::heard(double frequency)
{
    double left = 0.0;
    double right = 0.0;
    listen(&left, &right, frequency);
    // The weaker channel decides: 0.2 on the left and 0.0 on the right give 0.0, so a tone that
    // reaches one side only does not pass as heard.
    return std::min(left, right);
}

double ProbedClient::heardAny(const QList<double> &frequencies)
{
    QJsonArray list;
    for (double f : frequencies)
        list.append(f);
    // One recording is analysed for the whole list, so the frequencies are compared over the same
    // stretch of sound.
    QJsonObject heard;
    for (int attempt = 0; attempt < 3 && !heard.value(QStringLiteral("complete")).toBool(); ++attempt) {
        heard = m_probe->request({{QStringLiteral("cmd"), QStringLiteral("record")},
                                 {QStringLiteral("frames"), 12000},
                                 {QStringLiteral("frequencies"), list}});
    }
    // The channels are recorded one after the other: a short sound may fall into either.
    double best = 0.0;
    // The probe's amplitudes are read in the order of the requested frequencies. An entry that is
    // not there counts as 0.0 and so never wins.
    for (int i = 0; i < frequencies.size(); ++i) {
        best = std::max({best, heard.value(QStringLiteral("left")).toArray().at(i).toDouble(0.0),
                         heard.value(QStringLiteral("right")).toArray().at(i).toDouble(0.0)});
    }
    return best;
}

QJsonObject ProbedClient::sweep(const QList<double> &frequencies, int frames, int windowFrames)
{
    QJsonArray list;
    for (double f : frequencies)
        list.append(f);
    // The time limit grows with the recording: frames / 48 is its length in milliseconds at 48
    // kHz, plus 15 seconds of slack. 96000 frames give 2000 + 15000 = 17000 ms.
    return m_probe->request({{QStringLiteral("cmd"), QStringLiteral("record")}, {QStringLiteral("frames"), frames},
                            {QStringLiteral("window"), windowFrames}, {QStringLiteral("frequencies"), list}},
                           frames / 48 + 15000);
}

bool ProbedClient::hears(double frequency, bool expect, int timeoutMs, double *level)
{
    QElapsedTimer clock;
    clock.start();
    double value = 0.0;
    // Records at least once, even with a timeout of zero. Levels between kSilent and kHeard settle
    // neither question: at 0.03 the loop goes on whichever answer is expected.
    do {
        value = heard(frequency);
        if (expect ? value > kHeard : value < kSilent)
            break;
    } while (clock.elapsed() < timeoutMs);
    if (level)
        *level = value;
    // The loop also ends when time runs out, so the last level is judged once more here.
    return expect ? value > kHeard : value < kSilent;
}
