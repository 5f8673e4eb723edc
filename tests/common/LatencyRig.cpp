/*
 * Brings up two client processes on one or two JACK servers and times sound from the first
 * client's input to the second one's output. Start must succeed before anything else is called: it
 * starts the network, the servers, then side A with its wire, then side B, and signs both in.
 * After that join, measure and leave drive the clients by JSON commands and read back the lines
 * they print. When a step fails it leaves its reason in m_why and returns false, and the processes
 * already running are stopped by the destructor.
 */
#include "LatencyRig.h"

#include "ClientHome.h"
#include "JackServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

namespace {

// The name is inserted last, so it replaces a "cmd" that was already among the extra fields.
QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

} // namespace

// What belongs to one client: its home directory, which also holds its stderr files, its
// processes, and the identity it signs in with. The directory is declared first, so it is removed
// only after both processes have been destroyed.
struct LatencyRig::Side {
    QTemporaryDir home;
    LineProcess probe; // only on a side with a server of its own, or on A's
    LineProcess client;
    QString probeName;
    QString id;
    QString name;
    QString token;
    bool hasProbe = false;
};

// The server count is held to 1 or 2, so 0 gives one server and 5 gives two.
LatencyRig::LatencyRig(int servers)
    : m_servers(qBound(1, servers, 2))
    , m_a(std::make_unique<Side>())
    , m_b(std::make_unique<Side>())
{
}

LatencyRig::~LatencyRig()
{
    // Stopping runs from the users to what they use: clients and probes first, then the JACK
    // servers, the network last. A client can then answer its quit command while its server is
    // still there.
    for (Side *side : {m_a.get(), m_b.get()}) {
        side->client.stop();
        side->probe.stop();
    }
    for (auto &jack : m_jack)
        jack->stop();
    m_network.stop();
}

// Asks for a wire and waits until it has held for a while, not just until it is first made. A
// client that restarts its stream drops the connection again, so one good answer proves little.
bool LatencyRig::wire(LineProcess &probe, const QString &from, const QString &to)
{
    probe.request(cmd(QStringLiteral("wire"), {{QStringLiteral("from"), from}, {QStringLiteral("to"), to}}));
    QElapsedTimer clock;
    clock.start();
    int steady = 0;
    while (clock.elapsed() < 60000 && steady < 10) {
        // Ten good answers in a row are needed, about a second at 100 ms each. One bad answer sets
        // the count back to 0, so nine good, one bad and ten good takes twenty rounds.
        steady = probe.request(cmd(QStringLiteral("wired"))).value(QStringLiteral("wired")).toBool() ? steady + 1 : 0;
        QTest::qWait(100);
    }
    return steady >= 10;
}

bool LatencyRig::startSide(Side &side, JackServer &jack)
{
    const QString dir = side.home.path();
    const QProcessEnvironment env = ClientHome::environment(dir, jack.name());
    if (side.hasProbe) {
        if (!side.probe.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_jack_latency"),
                              {jack.name()}, env, dir + QStringLiteral("/probe.txt"))) {
            m_why = QStringLiteral("no latency probe");
            return false;
        }
        side.probeName = side.probe.waitForEvent(QStringLiteral("ready"), 0, 15000).value(QStringLiteral("name")).toString();
        if (side.probeName.isEmpty()) {
            m_why = QStringLiteral("the latency probe did not open");
            return false;
        }
    }
    if (!side.client.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client"), {},
                           env, dir + QStringLiteral("/client.txt"))
        || side.client.waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
        m_why = QStringLiteral("no client: ") + side.client.stderrText().right(2000);
        return false;
    }
    return true;
}

bool LatencyRig::start()
{
    if (m_network.start(&m_why) != SessionRig::Ready)
        return false;
    for (int i = 0; i < m_servers; ++i) {
        auto jack = std::make_unique<JackServer>();
        bool up = false;
        // A server gets up to five tries, each failed one stopped and followed by a second's
        // pause.
        for (int attempt = 0; attempt < 5 && !up; ++attempt) {
            up = jack->start(2, 2);
            if (!up) {
                jack->stop();
                QTest::qWait(1000);
            }
        }
        if (!up) {
            m_why = QStringLiteral("no JACK server");
            return false;
        }
        m_jack.push_back(std::move(jack));
    }

    m_a->name = QStringLiteral("anna");
    m_b->name = QStringLiteral("ben");
    m_a->hasProbe = true;
    // With one server the probe on A's side serves both ends, so B gets none of its own.
    m_b->hasProbe = m_servers == 2;
    const QStringList ids = m_network.createContacts({m_a->name, m_b->name});
    if (ids.size() != 2) {
        m_why = QStringLiteral("the stand-in service made no users");
        return false;
    }
    m_a->id = ids[0];
    m_b->id = ids[1];
    for (Side *side : {m_a.get(), m_b.get()})
        side->token = m_network.service()->tokenFor(side->id);

    // A first, with its stream up, so that on one server it holds the plain client name.
    if (!startSide(*m_a, *m_jack.front()))
        return false;
    m_streamA = QStringLiteral("Tallowmere");
    // The "=" asks for exactly this port. Without it the name would also match "Tallowmere-01",
    // and on one server the burst would go into B as well.
    if (!wire(m_a->probe, m_a->probeName + QStringLiteral(":out_1"), QStringLiteral("=") + m_streamA + QStringLiteral(":inport 0"))) {
        m_why = QStringLiteral("A's stream did not come up");
        return false;
    }
    // The last server is B's own when there are two, and the one shared with A when there is one.
    if (!startSide(*m_b, *m_jack.back()))
        return false;
    // B has the plain name on a server of its own. On a shared one A already holds it, so B's
    // stream is looked for under the numbered name.
    m_streamB = m_servers == 2 ? QStringLiteral("Tallowmere") : QStringLiteral("Tallowmere-01");
    LineProcess &listener = m_servers == 2 ? m_b->probe : m_a->probe;
    const QString listenerName = m_servers == 2 ? m_b->probeName : m_a->probeName;
    if (!wire(listener, QStringLiteral("=") + m_streamB + QStringLiteral(":outport 0"), listenerName + QStringLiteral(":in_1"))) {
        m_why = QStringLiteral("B's stream did not come up");
        return false;
    }

    for (Side *side : {m_a.get(), m_b.get()}) {
        // The mark is taken before sending, so only a state printed after the sign-in counts, not
        // an earlier one.
        const int from = side->client.mark();
        side->client.send(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), side->id},
                                                         {QStringLiteral("name"), side->name},
                                                         {QStringLiteral("token"), side->token}}));
        side->client.waitForEvent(QStringLiteral("state"), from, 10000);
    }
    QElapsedTimer clock;
    clock.start();
    // A state line from each client is not taken as the end of the sign-in; the service is polled
    // as well, for up to 15 seconds, until it lists two channels.
    while (m_network.service()->state().value(QStringLiteral("channels")).toArray().size() < 2 && clock.elapsed() < 15000)
        QTest::qWait(100);
    // A queues B here; the create command that join sends carries only a title and a video flag.
    command(0, cmd(QStringLiteral("queue"), {{QStringLiteral("id"), m_b->id}, {QStringLiteral("name"), m_b->name}}));
    return true;
}

QJsonObject LatencyRig::command(int client, const QJsonObject &command)
{
    Side &side = client == 0 ? *m_a : *m_b;
    const int from = side.client.mark();
    side.client.send(command);
    return side.client.waitForEvent(QStringLiteral("state"), from, 10000);
}

QJsonObject LatencyRig::probeOfB(const QJsonObject &command)
{
    return (m_servers == 2 ? m_b->probe : m_a->probe).request(command);
}

JackServer &LatencyRig::serverOfB()
{
    return *m_jack.back();
}

QByteArray LatencyRig::serverOutput() const
{
    QByteArray all;
    for (const auto &jack : m_jack)
        all += jack->output();
    return all;
}

QString LatencyRig::stderrText() const
{
    return QStringLiteral("anna: ") + m_a->client.stderrText().right(3000) + QStringLiteral("\nben: ")
        + m_b->client.stderrText().right(3000);
}

bool LatencyRig::join()
{
    // B's mark is taken before A creates the session, because the invitation can arrive while A's
    // command is still being waited for.
    const int from = m_b->client.mark();
    command(0, cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Latency")},
                                             {QStringLiteral("video"), false}}));
    if (m_b->client.waitForEvent(QStringLiteral("invitationReceived"), from, 15000).isEmpty()) {
        m_why = QStringLiteral("no invitation");
        return false;
    }
    command(1, cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        // Both states are asked for anew in each round, and each side must list a participant: one
        // client can see the other before it is seen itself.
        if (!command(0, cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().isEmpty()
            && !command(1, cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().isEmpty())
            return true;
        QTest::qWait(100);
    }
    m_why = QStringLiteral("the clients did not meet");
    return false;
}

void LatencyRig::announceAudioPorts(int portOfA, int portOfB)
{
    auto ports = [](int port) {
        // A port of 0 or less gives an empty object, which is how a caller withdraws an earlier
        // rewrite.
        return port > 0 ? QJsonObject{{QStringLiteral("local_port"), port}, {QStringLiteral("public_port"), port}}
                        : QJsonObject();
    };
    m_network.service()->rewriteJoin(m_a->id, ports(portOfA));
    m_network.service()->rewriteJoin(m_b->id, ports(portOfB));
}

bool LatencyRig::leave()
{
    command(0, cmd(QStringLiteral("leave")));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        // The service must have dropped the session too, not only the clients, so that a following
        // join does not meet the old one.
        if (!command(0, cmd(QStringLiteral("state"))).value(QStringLiteral("active")).toBool()
            && !command(1, cmd(QStringLiteral("state"))).value(QStringLiteral("active")).toBool()
            && m_network.service()->state().value(QStringLiteral("sessions")).toArray().isEmpty())
            return true;
        QTest::qWait(100);
    }
    m_why = QStringLiteral("the session did not end");
    return false;
}

std::vector<double> LatencyRig::measure(int count, int everyFrames, int *emittedCount)
{
    LineProcess &emitter = m_a->probe;
    LineProcess &listener = m_servers == 2 ? m_b->probe : m_a->probe;
    // Marks on both probes keep the events of earlier measurements out of this one. On one server
    // both references are the same process, and the event names tell its lines apart.
    const int emitFrom = emitter.mark();
    const int listenFrom = listener.mark();
    // The listener is switched on before the first burst goes out, otherwise that burst could pass
    // unheard.
    listener.request(cmd(QStringLiteral("detect"), {{QStringLiteral("on"), true}}));
    emitter.request(cmd(QStringLiteral("emit"), {{QStringLiteral("every"), everyFrames}}));
    QElapsedTimer clock;
    clock.start();
    // Three times the nominal duration plus 5 seconds, in milliseconds: 10 bursts every 12000
    // frames last 2500 ms, so the limit is 12500 ms. The 64-bit type keeps the product from
    // overflowing for large counts.
    const qint64 limit = qint64(count) * everyFrames * 1000 / kRate * 3 + 5000;
    auto events = [](const LineProcess &probe, int from, const QString &name) {
        std::vector<double> times;
        for (int i = from; i < probe.lines().size(); ++i) {
            const QJsonObject &line = probe.lines().at(i);
            if (line.value(QStringLiteral("event")).toString() == name)
                times.push_back(line.value(QStringLiteral("t")).toDouble());
        }
        return times;
    };
    while (int(events(listener, listenFrom, QStringLiteral("detected")).size()) < count && clock.elapsed() < limit)
        QTest::qWait(50);
    emitter.request(cmd(QStringLiteral("emit"), {{QStringLiteral("every"), 0}}));
    // The last burst's way through, then the listener stops.
    QTest::qWait(200);
    listener.request(cmd(QStringLiteral("detect"), {{QStringLiteral("on"), false}}));

    const std::vector<double> emitted = events(emitter, emitFrom, QStringLiteral("emitted"));
    std::vector<double> delays;
    for (double t : events(listener, listenFrom, QStringLiteral("detected"))) {
        // The latest burst that started before it, if it is not further back than the spacing.
        double best = -1.0;
        // The emitted times are expected in rising order, so the last one not after t is the
        // closest.
        for (double e : emitted) {
            if (e <= t)
                best = e;
        }
        // Times are in microseconds: a burst at 1000000 heard at 1010000 gives 10000 * 48000 / 1e6
        // = 480 frames. An arrival with no burst before it, or one a full spacing or more back, is
        // dropped, so the result can hold fewer entries than were detected. Delays are only
        // meaningful while they stay below the spacing.
        const double frames = (t - best) * kRate / 1e6;
        if (best >= 0.0 && frames < everyFrames)
            delays.push_back(frames);
    }
    if (emittedCount)
        *emittedCount = int(emitted.size());
    return delays;
}
