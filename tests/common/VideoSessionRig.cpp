/*
 * Runs whole clients as child processes and measures the video they show each other. start() sets
 * up the network and the contacts, then the JACK servers and clients, and signs the clients in;
 * join() and leave() build on a start() that returned true. A client is driven by sending a JSON
 * command and waiting for a named event, so these methods block the test until the answer comes or
 * its time is up. A measurement is two videostats questions to the viewer with a wait between
 * them. Where start(), join() or leave() gives up, the reason is in m_why.
 */
#include "VideoSessionRig.h"

#include "ClientHome.h"
#include "StampWatch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

#include <unistd.h>

namespace {

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

const QString kNames[3] = {QStringLiteral("anna"), QStringLiteral("ben"), QStringLiteral("carla")};

} // namespace

// jack is borrowed: m_jack owns the server and, declared before m_sides, outlives it. home is
// declared before client, so the client's process object is destroyed before the directory with
// its log is removed.
struct VideoSessionRig::Side {
    JackServer *jack = nullptr;
    QTemporaryDir home;
    LineProcess client;
    QString cpus;
    QString id;
    QString name;
    QString token;
};

// std::unique drops only equal neighbours, hence the sorted copy: 5, 7, 5, 6 becomes 5, 5, 6, 7
// and counts as 3.
int VideoSessionRig::Watched::distinctFrames() const
{
    QList<int> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    return int(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

double VideoSessionRig::Watched::framesPerSecond() const
{
    return milliseconds > 0 ? distinctFrames() * 1000.0 / milliseconds : 0.0;
}

// Measures from one picture's first showing to the next, with from and to as the outer edges.
// Pictures 1, 1, 2 shown at 100, 200 and 700 in a stretch from 0 to 1000 leave gaps of 100, 600
// and 300, so 600; with no picture the whole stretch is the gap.
int VideoSessionRig::Watched::longestGap() const
{
    QList<qint64> times;
    QList<int> seen;
    // Only a picture not shown before counts as new: a repeat of the last one is no progress.
    for (int i = 0; i < shown.size() && i < frames.size(); ++i) {
        if (!seen.contains(frames[i])) {
            seen.append(frames[i]);
            times.append(shown[i]);
        }
    }
    std::sort(times.begin(), times.end());
    qint64 longest = 0;
    qint64 last = from;
    for (qint64 t : qAsConst(times)) {
        longest = std::max(longest, t - last);
        // A picture shown before the stretch began must not pull its start back.
        last = std::max(last, t);
    }
    return int(std::max(longest, to - last));
}

// Picks by position: of the ages 10, 20, 30, 40 a p of 0.5 gives index 2, so 30. A p of 1.0 would
// give index 4, past the end, and is held at the last.
int VideoSessionRig::Watched::percentile(double p) const
{
    if (ages.isEmpty())
        return -1;
    QList<int> sorted = ages;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(int(sorted.size()) - 1, int(p * sorted.size()))];
}

// Only creates the sides, so that pin() has something to set before start(). A count outside 2 to
// 3 moves to the nearer bound, as kNames has three names.
VideoSessionRig::VideoSessionRig(int clients, const QString &cameraCaps, Servers servers)
    : m_cameraCaps(cameraCaps)
    , m_servers(servers)
{
    for (int i = 0; i < qBound(2, clients, 3); ++i) {
        m_sides.push_back(std::make_unique<Side>());
        m_sides.back()->name = kNames[i];
    }
}

// The clients stop first, while their servers and the network still run. The servers' output is
// written once they have stopped, into homes that still exist: those go with m_sides after this
// body.
VideoSessionRig::~VideoSessionRig()
{
    stop();
    for (auto &jack : m_jack)
        jack->stop();
    for (auto &side : m_sides) {
        // Beside the client's log, for a look at a failed run.
        QFile log(side->home.path() + QStringLiteral("/jack.txt"));
        if (side->jack && log.open(QIODevice::WriteOnly))
            log.write(side->jack->output());
    }
    m_network.stop();
}

void VideoSessionRig::pin(int client, const QString &cpus)
{
    m_sides.at(size_t(client))->cpus = cpus;
}

void VideoSessionRig::stop()
{
    for (auto &side : m_sides)
        side->client.stop();
}

QString VideoSessionRig::id(int client) const
{
    return m_sides.at(size_t(client))->id;
}

LineProcess &VideoSessionRig::process(int client)
{
    return m_sides.at(size_t(client))->client;
}

JackServer &VideoSessionRig::jack(int client)
{
    return *m_sides.at(size_t(client))->jack;
}

// Brings up the server before the client, whose environment carries the server's name, then waits
// until the client reports its audio device. After a failure, what was already started is left for
// the destructor to stop.
bool VideoSessionRig::startSide(Side &side)
{
    // For a look at a failed run: the clients' logs stay where they were.
    if (qEnvironmentVariableIsSet("TALLOWMERE_KEEP_TEST_HOMES")) {
        side.home.setAutoRemove(false);
        qInfo("%s's home: %s", qPrintable(side.name), qPrintable(side.home.path()));
    }
    // With OneServer the first side makes the server and later sides find m_jack filled.
    if (m_servers == ServerEach || m_jack.empty()) {
        auto jack = std::make_unique<JackServer>();
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            up = jack->start(2, 2);
            if (!up)
                jack->stop();
        }
        if (!up) {
            m_why = QStringLiteral("no JACK server");
            return false;
        }
        m_jack.push_back(std::move(jack));
    }
    // The vector holds pointers, so this address stays good when a later side's server makes it
    // grow.
    side.jack = m_jack.back().get();
    // The server's threads, the one of the dummy driver among them, share the client's CPUs.
    if (!side.cpus.isEmpty() && m_servers == ServerEach) {
        QProcess taskset;
        taskset.setProcessChannelMode(QProcess::MergedChannels);
        // With -p taskset acts on the running server, with -a on all its threads. A shared server
        // is left unpinned, as it works for the other clients too.
        taskset.start(QStringLiteral("taskset"), {QStringLiteral("-a"), QStringLiteral("-p"), QStringLiteral("-c"), side.cpus,
                                                  QString::number(side.jack->processId())});
        if (!taskset.waitForFinished(10000) || taskset.exitStatus() != QProcess::NormalExit || taskset.exitCode() != 0) {
            m_why = QStringLiteral("cannot pin the JACK server to ") + side.cpus + QStringLiteral(": ") + QString::fromLocal8Bit(taskset.readAll());
            return false;
        }
    }

    QProcessEnvironment env = ClientHome::environment(side.home.path(), side.jack->name());
    // The first variable names the source element for Qt's camera, the next two tell GStreamer
    // where to look for plugins and keep its registry, and the last holds the caps to serve.
    env.insert(QStringLiteral("QT_GSTREAMER_CAMERABIN_SRC"), QStringLiteral(TALLOWMERE_TEST_CAMERA_SOURCE));
    env.insert(QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(TALLOWMERE_TEST_CAMERA_DIR));
    env.insert(QStringLiteral("GST_REGISTRY"), QStringLiteral(TALLOWMERE_TEST_CAMERA_REGISTRY));
    env.insert(QStringLiteral("TALLOWMERE_TEST_CAMERA_CAPS"), m_cameraCaps);
    const QString client = QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client");
    // taskset replaces itself with the client, so the limit holds from the start and processId()
    // is the client's own, which cpuSeconds() relies on.
    const bool started = side.cpus.isEmpty()
        ? side.client.start(client, {}, env, side.home.path() + QStringLiteral("/client.txt"))
        : side.client.start(QStringLiteral("taskset"), {QStringLiteral("-c"), side.cpus, client}, env,
                            side.home.path() + QStringLiteral("/client.txt"));
    if (!started || side.client.waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
        m_why = QStringLiteral("no client: ") + side.client.stderrText().right(2000);
        return false;
    }
    // The session stage (which reads the video socket) runs in the audio callback.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 40000) {
        const int from = side.client.mark();
        side.client.send(cmd(QStringLiteral("state")));
        if (side.client.waitForEvent(QStringLiteral("state"), from, 10000).value(QStringLiteral("inputDevice")).toString()
            == QLatin1String("system"))
            return true;
        QTest::qWait(300);
    }
    m_why = QStringLiteral("the client opened no audio device: ") + side.client.stderrText().right(2000);
    return false;
}

// Works in phases over all clients: processes, sign-ins, channels. The contacts come before the
// processes because a side's token is made for the id its contact got.
bool VideoSessionRig::start()
{
    const SessionRig::Outcome network = m_network.start(&m_why);
    m_hasNamespace = network != SessionRig::NoNamespace;
    if (network != SessionRig::Ready)
        return false;
    QStringList names;
    for (auto &side : m_sides)
        names.append(side->name);
    const QStringList ids = m_network.createContacts(names);
    if (ids.size() != clients()) {
        m_why = QStringLiteral("the stand-in service made no users");
        return false;
    }
    for (int i = 0; i < clients(); ++i) {
        Side &side = *m_sides[size_t(i)];
        side.id = ids[i];
        side.token = m_network.service()->tokenFor(side.id);
        if (!startSide(side))
            return false;
    }
    for (int i = 0; i < clients(); ++i) {
        Side &side = *m_sides[size_t(i)];
        command(i, cmd(QStringLiteral("signin"), {{QStringLiteral("id"), side.id},
                                                  {QStringLiteral("name"), side.name},
                                                  {QStringLiteral("token"), side.token}}));
        if (ask(i, cmd(QStringLiteral("camera")), QStringLiteral("camera")).value(QStringLiteral("name")).toString().isEmpty()) {
            m_why = QStringLiteral("no test camera listed for ") + side.name;
            return false;
        }
    }
    QElapsedTimer clock;
    clock.start();
    // The answer to a sign-in is not taken as proof of an open channel: the service is asked until
    // it counts one for each client, within 15 s for all together.
    while (m_network.service()->state().value(QStringLiteral("channels")).toArray().size() < clients()) {
        if (clock.elapsed() > 15000) {
            m_why = QStringLiteral("the clients did not all open their signalling channel");
            return false;
        }
        QTest::qWait(100);
    }
    return true;
}

QJsonObject VideoSessionRig::command(int client, const QJsonObject &command)
{
    return ask(client, command, QStringLiteral("state"));
}

// The mark is taken before sending, so that an earlier event of the same name does not pass for
// the answer and a quick answer is not missed.
QJsonObject VideoSessionRig::ask(int client, const QJsonObject &command, const QString &event)
{
    LineProcess &process = m_sides.at(size_t(client))->client;
    const int from = process.mark();
    process.send(command);
    return process.waitForEvent(event, from, 10000);
}

bool VideoSessionRig::join(bool video, int invitees)
{
    // The caller counts as a member: of three clients, -1 gives 3 members, 1 gives 2 and 5 is cut
    // to 3. The least is 2, so 0 still calls one.
    const int members = invitees < 0 ? clients() : qBound(1, invitees, clients() - 1) + 1;
    for (int i = 1; i < members; ++i)
        command(0, cmd(QStringLiteral("queue"), {{QStringLiteral("id"), m_sides[size_t(i)]->id},
                                                 {QStringLiteral("name"), m_sides[size_t(i)]->name}}));
    // Marked before the create, because the second invitation may arrive while the first is still
    // being accepted.
    QList<int> marks;
    for (auto &side : m_sides)
        marks.append(side->client.mark());
    command(0, cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                              {QStringLiteral("video"), video}}));
    for (int i = 1; i < members; ++i) {
        if (m_sides[size_t(i)]->client.waitForEvent(QStringLiteral("invitationReceived"), marks[i], 15000).isEmpty()) {
            m_why = m_sides[size_t(i)]->name + QStringLiteral(" got no invitation");
            return false;
        }
        command(i, cmd(QStringLiteral("accept"), {{QStringLiteral("video"), video}}));
    }
    QElapsedTimer clock;
    clock.start();
    // A client does not count itself, so with 3 members each must show 2 participants. Sides that
    // were not called are not asked.
    while (clock.elapsed() < 20000) {
        bool all = true;
        for (int i = 0; i < members && all; ++i)
            all = command(i, cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().size() == members - 1;
        if (all)
            return true;
        QTest::qWait(200);
    }
    m_why = QStringLiteral("the clients did not all meet");
    return false;
}

bool VideoSessionRig::leave()
{
    for (int i = 0; i < clients(); ++i)
        command(i, cmd(QStringLiteral("leave")));
    // join() only adds to this queue, so it is emptied before another call.
    command(0, cmd(QStringLiteral("clearqueue")));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        bool ended = m_network.service()->state().value(QStringLiteral("sessions")).toArray().isEmpty();
        for (int i = 0; i < clients() && ended; ++i)
            ended = !command(i, cmd(QStringLiteral("state"))).value(QStringLiteral("active")).toBool();
        if (ended)
            return true;
        QTest::qWait(100);
    }
    m_why = QStringLiteral("the session did not end");
    return false;
}

bool VideoSessionRig::peerPorts(int client, int *audio, int *video) const
{
    // A line ending in [5000|5002|5004] gives audio 5000 and video 5002. The last such line
    // counts; without one both outputs keep their values.
    static const QRegularExpression line(QStringLiteral("Participant is on a \\w+ network: [^:]+:\\[(\\d+)\\|(\\d+)\\|(\\d+)\\]"));
    QRegularExpressionMatchIterator it = line.globalMatch(m_sides.at(size_t(client))->client.stderrText());
    QRegularExpressionMatch last;
    while (it.hasNext())
        last = it.next();
    if (!last.hasMatch())
        return false;
    *audio = last.captured(1).toInt();
    *video = last.captured(2).toInt();
    return true;
}

// What endWatching() subtracts from: the first answer, the server's counts and the time at the
// start. clock gives the length of the stretch, from its place among the times in shown.
struct VideoSessionRig::Watching {
    int viewer;
    int peer;
    QJsonObject start;
    int xruns;
    int lateClients;
    QElapsedTimer clock;
    qint64 from;
};

// The time and the counts are taken after the client has answered, so the wait for that answer is
// not part of the stretch.
VideoSessionRig::Watching VideoSessionRig::beginWatching(int viewer, int peer)
{
    Watching watching{viewer, peer, QJsonObject(), 0, 0, QElapsedTimer(), 0};
    watching.start = ask(viewer, cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), id(peer)}}),
                         QStringLiteral("videostats"));
    watching.from = StampWatch::monotonicMillis();
    const QByteArray jackOutput = jack(viewer).output();
    watching.xruns = JackServer::xruns(jackOutput);
    watching.lateClients = JackServer::lateClients(jackOutput);
    watching.clock.start();
    return watching;
}

VideoSessionRig::Watched VideoSessionRig::endWatching(const Watching &watching)
{
    const QJsonObject end = ask(watching.viewer, cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), id(watching.peer)}}),
                                QStringLiteral("videostats"));
    Watched w;
    w.milliseconds = int(watching.clock.elapsed());
    w.from = watching.from;
    w.to = StampWatch::monotonicMillis();
    // The lists are taken whole from the second answer. The counters further down are differences:
    // 12 unreadable now and 7 at the start make 5.
    for (const QJsonValue &v : end.value(QStringLiteral("frames")).toArray())
        w.frames.append(v.toInt());
    // Read as double because a count of milliseconds passes the range of int after about 24 days,
    // while a double still holds it exactly.
    for (const QJsonValue &v : end.value(QStringLiteral("shown")).toArray())
        w.shown.append(qint64(v.toDouble()));
    for (const QJsonValue &v : end.value(QStringLiteral("ages")).toArray())
        w.ages.append(v.toInt());
    const QJsonObject &start = watching.start;
    w.unreadable = end.value(QStringLiteral("unreadable")).toInt() - start.value(QStringLiteral("unreadable")).toInt();
    w.skippedBlocks = end.value(QStringLiteral("skippedBlocks")).toDouble() - start.value(QStringLiteral("skippedBlocks")).toDouble();
    const QByteArray jackOutput = jack(watching.viewer).output();
    // With a shared server these are the late cycles of everyone on it, not just the viewer's.
    w.xruns = JackServer::xruns(jackOutput) - watching.xruns;
    w.lateClients = JackServer::lateClients(jackOutput) - watching.lateClients;
    w.selfFormat = end.value(QStringLiteral("selfFormat")).toString();
    w.selfResolution = end.value(QStringLiteral("selfResolution")).toString();
    return w;
}

VideoSessionRig::Watched VideoSessionRig::watch(int viewer, int peer, int milliseconds)
{
    const Watching watching = beginWatching(viewer, peer);
    QTest::qWait(milliseconds);
    return endWatching(watching);
}

// The pairs begin one after another and end in the same order, so their stretches are slightly
// shifted and each keeps its own start.
QList<QList<VideoSessionRig::Watched>> VideoSessionRig::watchEveryone(int milliseconds)
{
    QList<Watching> watching;
    for (int viewer = 0; viewer < clients(); ++viewer) {
        for (int peer = 0; peer < clients(); ++peer) {
            if (viewer != peer)
                watching.append(beginWatching(viewer, peer));
        }
    }
    QTest::qWait(milliseconds);
    QList<QList<Watched>> seen;
    // Three places per row even with two clients, so [viewer][peer] is a valid index; a client's
    // entry for itself stays empty.
    for (int viewer = 0; viewer < clients(); ++viewer)
        seen.append(QList<Watched>() << Watched() << Watched() << Watched());
    for (const Watching &w : qAsConst(watching))
        seen[w.viewer][w.peer] = endWatching(w);
    return seen;
}

// Watches in slices of half a second and stops at the first that holds a picture. It can overrun
// the time-out by a slice and its answers; a time-out of 0 watches nothing.
bool VideoSessionRig::waitForPictures(int viewer, int peer, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (!watch(viewer, peer, 500).frames.isEmpty())
            return true;
    }
    m_why = QStringLiteral("%1 shows no pictures of %2").arg(m_sides.at(size_t(viewer))->name, m_sides.at(size_t(peer))->name);
    return false;
}

double VideoSessionRig::cpuSeconds(int client) const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_sides.at(size_t(client))->client.processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray text = stat.readAll();
    // User and system time are fields 14 and 15 of the stat line. With the pid and the name cut
    // off, field 3 becomes index 0, so they are 11 and 12. The last parenthesis is sought because
    // the name may contain one.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    // Ticks to seconds: 150 user and 50 system ticks at 100 per second are 2.0.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}
