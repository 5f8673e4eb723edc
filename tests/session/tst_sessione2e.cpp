#include "ClientHome.h"
#include "LineProcess.h"
#include "JackServer.h"
#include "ProbedClient.h"
#include "SessionRig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <functional>
#include <memory>

// Whole clients holding real audio sessions. Inside a network namespace of its own (only
// loopback): the stand-in service, coturn, and per client a JACK dummy server, a client process
// (tests/session/session_client.cpp: the product's Controller without a window, driven by JSON
// lines) and a JACK probe process (tests/session/jack_probe.cpp) that plays a tone of the
// client's own into its input and records its output. What each client plays out is checked by
// frequency (Goertzel).
namespace {

using Client = ProbedClient;
constexpr double kHeard = ProbedClient::kHeard;
constexpr double kSilent = ProbedClient::kSilent;

} // namespace

class TestSessionEndToEnd : public QObject
{
    Q_OBJECT

private:
    SessionRig m_rig;
    StandInService *m_service = nullptr;
    std::unique_ptr<Client> m_clients[3];

    Client &a() { return *m_clients[0]; }
    Client &b() { return *m_clients[1]; }
    Client &c() { return *m_clients[2]; }

    static QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
    {
        QJsonObject command = more;
        command.insert(QStringLiteral("cmd"), name);
        return command;
    }

    static QStringList participantsOf(const QJsonObject &state)
    {
        QStringList ids;
        for (const QJsonValue &p : state.value(QStringLiteral("participants")).toArray())
            ids.append(p.toObject().value(QStringLiteral("id")).toString());
        return ids;
    }

    static QJsonObject participantIn(const QJsonObject &state, const QString &id)
    {
        for (const QJsonValue &p : state.value(QStringLiteral("participants")).toArray()) {
            if (p.toObject().value(QStringLiteral("id")).toString() == id)
                return p.toObject();
        }
        return QJsonObject();
    }

    // Waits until the client's participant list is exactly the given users.
    bool waitForParticipants(Client &client, QStringList ids, int timeoutMs = 15000)
    {
        ids.sort();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            QStringList now = participantsOf(client.state());
            now.sort();
            if (now == ids)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    static bool hears(Client &client, double frequency, bool expect, int timeoutMs = 20000, double *level = nullptr)
    {
        return client.hears(frequency, expect, timeoutMs, level);
    }

    // The tone's level in what the client plays out while its playout of the peer holds steady.
    // An underrun of the peer's inbound ring, a squeeze of its excess or a late block of a JACK
    // server each lower a stretch, by an amount that depends on where in the stretch it falls
    // (a squeeze moves the tone's phase). On a loaded machine they came often enough that two
    // quarter-second stretches in a row both lost a third and agreed, so the level is the loudest
    // of ten 50 ms windows (a whole number of cycles of every test tone), which one of them leaves
    // untouched. Recordings are taken until one agrees with the loudest before it; -1 when none
    // does in time. What each measured goes to *levels, for the failure message.
    static double steadyLevel(Client &client, double frequency, QString *levels, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        double loudest = -1.0;
        while (clock.elapsed() < timeoutMs) {
            const QJsonObject sweep = client.sweep({frequency}, 24000, 2400);
            const double level = sweep.value(QStringLiteral("peak")).toArray().at(0).toDouble(-1.0);
            levels->append(QStringLiteral(" %1").arg(level, 0, 'f', 4));
            if (level > kHeard && std::abs(level - loudest) <= 0.02 * std::max(level, loudest))
                return std::max(level, loudest);
            loudest = std::max(loudest, level);
        }
        return -1.0;
    }

    static bool setParticipant(Client &client, Client &peer, const QString &key, const QJsonValue &value)
    {
        // The client answers with its state, or with an error when it has no such participant.
        return !client.command(cmd(QStringLiteral("participant"), {{QStringLiteral("id"), peer.userId()}, {key, value}}))
                    .isEmpty();
    }

    // Everyone out of any session, no invitation open, empty queues.
    void resetAll()
    {
        for (auto &client : m_clients) {
            client->command(cmd(QStringLiteral("leave")));
            client->command(cmd(QStringLiteral("reject")));
            client->command(cmd(QStringLiteral("clearqueue")));
        }
        for (auto &client : m_clients)
            QTRY_VERIFY_WITH_TIMEOUT(!client->state().value(QStringLiteral("active")).toBool(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);
    }

    void queue(Client &owner, Client &contact)
    {
        owner.command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), contact.userId()},
                                                    {QStringLiteral("name"), contact.name()}}));
    }

    void create(Client &owner)
    {
        owner.command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                                     {QStringLiteral("video"), false}}));
    }

    bool accept(Client &invitee, int from)
    {
        if (invitee.waitFor(QStringLiteral("invitationReceived"), from, 15000).isEmpty())
            return false;
        const int before = invitee.mark();
        invitee.command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        return invitee.waitForValue(QStringLiteral("activeSessionChanged"), true, before);
    }

    // The owner calls the invitee alone and the invitee accepts; returns once both hold the
    // other as participant.
    bool establish(Client &owner, Client &invitee)
    {
        queue(owner, invitee);
        const int ownerFrom = owner.mark();
        const int inviteeFrom = invitee.mark();
        create(owner);
        return owner.waitForValue(QStringLiteral("callingChanged"), true, ownerFrom)
            && accept(invitee, inviteeFrom)
            && owner.waitForValue(QStringLiteral("callingChanged"), false, ownerFrom)
            && waitForParticipants(owner, {invitee.userId()})
            && waitForParticipants(invitee, {owner.userId()});
    }

    // Reads away what the JACK servers printed so far (the pipe fills in chunks).
    void drainJackOutput()
    {
        for (auto &client : m_clients) {
            for (int i = 0; i < 20 && !client->jackOutput().isEmpty(); ++i)
                QTest::qWait(50);
        }
    }

    // Waits until each client has had one more attempt at the signalling channel refused than
    // it had by the counts given (from refusedAttempts()).
    bool waitForRefusedAttempt(const QList<Client *> &clients, const QList<int> &before, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            bool all = true;
            for (int i = 0; i < clients.size(); ++i)
                all = all && refusedAttempts(*clients.at(i)) > before.at(i);
            if (all)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    static int refusedAttempts(Client &client)
    {
        return client.stderrText().count(QStringLiteral("NetworkManager - Socket error: 0"));
    }

    bool channelsOpen(const QStringList &ids, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            const QJsonArray channels = m_service->state().value(QStringLiteral("channels")).toArray();
            if (std::all_of(ids.begin(), ids.end(), [&](const QString &id) { return channels.contains(id); }))
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    QString signallingLog(Client &client)
    {
        return client.name() + QStringLiteral(" says: ")
            + client.stderrText().split(QLatin1Char('\n')).filter(QStringLiteral("Manager - ")).join(QLatin1Char('\n')).right(2500);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_sessione2e"));
        // Everything from here on (the service, coturn, the clients) lives in the rig's namespace.
        TALLOWMERE_START_SESSION_RIG(m_rig, "the end-to-end session test");
        m_service = m_rig.service();

        const QString names[3] = {QStringLiteral("anna"), QStringLiteral("ben"), QStringLiteral("carla")};
        const QStringList ids = m_rig.createContacts({names[0], names[1], names[2]});
        QCOMPARE(ids.size(), 3);

        QString why;
        for (int i = 0; i < 3; ++i) {
            m_clients[i] = std::make_unique<Client>(i, ids[i], names[i], m_service->tokenFor(ids[i]));
            QVERIFY2(m_clients[i]->start(&why), qPrintable(why));
        }
        for (auto &client : m_clients) {
            client->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), client->userId()},
                                                           {QStringLiteral("name"), client->name()},
                                                           {QStringLiteral("token"), client->token()}}));
        }
        // Three channels, held for half a second: a client that was already connected opens a new
        // channel for the sign-in and closes its first one, and a single look once caught three
        // and the next one two.
        QElapsedTimer signingIn;
        signingIn.start();
        int steady = 0;
        while (steady < 5 && signingIn.elapsed() < 30000) {
            steady = m_service->state().value(QStringLiteral("channels")).toArray().size() == 3 ? steady + 1 : 0;
            QTest::qWait(100);
        }
        QString said;
        for (auto &client : m_clients) {
            said += QStringLiteral("\n%1 says: ").arg(client->name())
                + client->stderrText().split(QLatin1Char('\n')).filter(QStringLiteral("Manager")).join(QLatin1Char('\n')).right(1500);
        }
        qInfo("signed in after %lld ms", signingIn.elapsed());
        const QJsonObject state = m_service->state();
        QVERIFY2(state.value(QStringLiteral("channels")).toArray().size() == 3,
                 qPrintable(QString::fromUtf8(QJsonDocument(state.value(QStringLiteral("channels")).toArray()).toJson(QJsonDocument::Compact)) + said));
    }

    void cleanupTestCase()
    {
        for (auto &client : m_clients) {
            if (!client)
                continue;
            client->stop();
            const QString fault = client->fault();
            QVERIFY2(fault.isEmpty(), qPrintable(client->name() + QStringLiteral(": ") + fault));
            client.reset();
        }
        m_rig.stop();
    }

    void init()
    {
        resetAll();
    }

    void twoClientsHearEachOther()
    {
        drainJackOutput();
        QElapsedTimer joining;
        joining.start();
        QVERIFY(establish(a(), b()));
        // Joining is no reason for the servers to lose cycles. A loaded machine running
        // sanitizer builds loses some anyway; a storm would lose most of the 375 cycles a second.
        const double joinSeconds = std::max(1.0, joining.elapsed() / 1000.0);
        QTest::qWait(200);
        for (auto &client : m_clients) {
            const int joinXruns = JackServer::xruns(client->jackOutput());
            qInfo("%s's JACK server: %d xruns in the %.1f s the session took to set up", qPrintable(client->name()),
                  joinXruns, joinSeconds);
            QVERIFY(joinXruns / joinSeconds < 100.0);
        }

        QVERIFY2(hears(a(), b().tone(), true),
                 qPrintable(QStringLiteral("anna does not hear ben: ") + QString::fromUtf8(QJsonDocument(a().state()).toJson(QJsonDocument::Compact))
                            + QStringLiteral("\nben: ") + QString::fromUtf8(QJsonDocument(b().state()).toJson(QJsonDocument::Compact))
                            + QStringLiteral("\nben says: ") + b().stderrText().right(3000)));
        QVERIFY2(hears(b(), a().tone(), true), "ben does not hear anna");
        // Nobody hears themselves (monitor off), and carla is not in the session.
        QVERIFY(hears(a(), a().tone(), false));
        QVERIFY(hears(a(), c().tone(), false));

        // Gain on the mix: half the gain, half the level.
        QString fullLevels;
        const double full = steadyLevel(a(), b().tone(), &fullLevels);
        QVERIFY2(full > kHeard, qPrintable(QStringLiteral("no steady level at gain 1:") + fullLevels));
        QVERIFY(setParticipant(a(), b(), QStringLiteral("gain"), 0.5));
        // Past the blocks the output side still holds from the old gain.
        QTest::qWait(500);
        QString halfLevels;
        const double half = steadyLevel(a(), b().tone(), &halfLevels);
        qInfo("tone at gain 1: %.4f (recordings:%s); at gain 0.5: %.4f (recordings:%s)", full, qPrintable(fullLevels), half,
              qPrintable(halfLevels));
        QVERIFY2(half > 0.4 * full && half < 0.6 * full,
                 qPrintable(QStringLiteral("%1 of %2; stretches at gain 1:%3; at gain 0.5:%4; %5").arg(half).arg(full)
                                .arg(fullLevels, halfLevels,
                                     QString::fromUtf8(QJsonDocument(a().state()).toJson(QJsonDocument::Compact)))));
        QVERIFY(setParticipant(a(), b(), QStringLiteral("gain"), 0.0));
        QVERIFY(hears(a(), b().tone(), false));
        QVERIFY(setParticipant(a(), b(), QStringLiteral("gain"), 1.0));
        QVERIFY(hears(a(), b().tone(), true));

        // Mute.
        QVERIFY(setParticipant(a(), b(), QStringLiteral("muted"), true));
        QVERIFY(hears(a(), b().tone(), false));
        QVERIFY(setParticipant(a(), b(), QStringLiteral("muted"), false));
        QVERIFY(hears(a(), b().tone(), true));

        // Routing: left only, then right only.
        for (int route : {1, 2}) {
            QVERIFY(setParticipant(a(), b(), QStringLiteral("route"), route));
            double left = 0.0;
            double right = 0.0;
            QElapsedTimer clock;
            clock.start();
            bool routed = false;
            while (!routed && clock.elapsed() < 6000) {
                a().listen(&left, &right, b().tone());
                routed = route == 1 ? (left > kHeard && right < kSilent) : (right > kHeard && left < kSilent);
            }
            QVERIFY2(routed, qPrintable(QStringLiteral("route %1: left %2 right %3").arg(route).arg(left).arg(right)));
        }
        QVERIFY(setParticipant(a(), b(), QStringLiteral("route"), 0));

        // The displayed latency: half the round trip over loopback plus what waits in the inbound
        // ring, which keeps the block being mixed and a margin for the peer's jitter; eight blocks
        // of stereo (a datagram of 512 bytes each) is far more than that margin ever grows to here,
        // and far less than a ring without a target holds.
        QTest::qWait(2500);
        const QJsonObject ben = participantIn(a().state(), b().userId());
        const int latency = ben.value(QStringLiteral("averageLatency")).toInt(-1);
        const int network = ben.value(QStringLiteral("networkLatency")).toInt(-1);
        qInfo("anna's displayed latency for ben: %d ms (network %d ms)", latency, network);
        const int ringBound = int(8 * 512 / 2 * 1000 / 48000);
        QVERIFY2(network >= 0 && latency >= network && latency <= network + ringBound,
                 qPrintable(QStringLiteral("%1 ms, network %2 ms").arg(latency).arg(network)));
        QVERIFY(ben.value(QStringLiteral("bytesReceived")).toDouble() > 0);
        QVERIFY(ben.value(QStringLiteral("bytesSent")).toDouble() > 0);
    }

    void thirdClientJoinsAndLeaves()
    {
        QVERIFY(establish(a(), b()));
        const int cFrom = c().mark();
        drainJackOutput();
        QElapsedTimer stay;
        stay.start();
        a().command(cmd(QStringLiteral("invite"), {{QStringLiteral("id"), c().userId()}, {QStringLiteral("name"), c().name()}}));
        QVERIFY(accept(c(), cFrom));
        QVERIFY(waitForParticipants(a(), {b().userId(), c().userId()}));
        QVERIFY(waitForParticipants(b(), {a().userId(), c().userId()}));
        QVERIFY(waitForParticipants(c(), {a().userId(), b().userId()}));

        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double level = 0.0;
                QVERIFY2(hears(*m_clients[i], m_clients[j]->tone(), i != j, 20000, &level),
                         qPrintable(QStringLiteral("%1 %2 %3 (%4); %5")
                                        .arg(m_clients[i]->name(), i == j ? QStringLiteral("hears") : QStringLiteral("does not hear"),
                                             m_clients[j]->name()).arg(level)
                                        .arg(QString::fromUtf8(QJsonDocument(m_clients[i]->state()).toJson(QJsonDocument::Compact))
                                             + QStringLiteral("\n%1: ").arg(m_clients[j]->name())
                                             + QString::fromUtf8(QJsonDocument(m_clients[j]->state()).toJson(QJsonDocument::Compact)))));
            }
        }

        // carla leaves mid-session: the two others go on.
        const int aFrom = a().mark();
        c().command(cmd(QStringLiteral("leave")));
        QVERIFY(waitForParticipants(a(), {b().userId()}));
        QVERIFY(waitForParticipants(b(), {a().userId()}));
        QVERIFY(a().state().value(QStringLiteral("active")).toBool());
        QVERIFY(b().state().value(QStringLiteral("active")).toBool());
        QVERIFY(a().waitFor(QStringLiteral("sessionEnded"), aFrom, 200).isEmpty());
        QVERIFY(hears(a(), b().tone(), true));
        QVERIFY(hears(a(), c().tone(), false));
        QVERIFY(hears(c(), a().tone(), false));
        QTest::qWait(200);
        const int leaveXruns = JackServer::xruns(c().jackOutput());
        const double staySeconds = std::max(1.0, stay.elapsed() / 1000.0);
        qInfo("carla's JACK server: %d xruns in the %.1f s from her join to her leave", leaveXruns, staySeconds);
        QVERIFY(leaveXruns / staySeconds < 100.0);
    }

    void leavingReportsMetrics()
    {
        QVERIFY(establish(a(), b()));
        const QString sessionId = a().state().value(QStringLiteral("session")).toObject()
                                      .value(QStringLiteral("session_id")).toString();
        QVERIFY(!sessionId.isEmpty());
        QVERIFY(hears(a(), b().tone(), true));
        const int bFrom = b().mark();
        a().command(cmd(QStringLiteral("leave")));
        // ben's last peer left: his session ends too.
        QVERIFY(b().waitForValue(QStringLiteral("activeSessionChanged"), false, bFrom));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);

        bool annaReported = false;
        bool benReported = false;
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("metrics")).toArray().size() >= 2, 5000);
        for (const QJsonValue &entry : m_service->state().value(QStringLiteral("metrics")).toArray()) {
            const QJsonObject report = entry.toObject();
            const QJsonObject metrics = report.value(QStringLiteral("metrics")).toObject();
            if (metrics.value(QStringLiteral("session_id")).toString() != sessionId)
                continue;
            const QString from = report.value(QStringLiteral("user_id")).toString();
            const QString to = metrics.value(QStringLiteral("user_to")).toString();
            const double sent = metrics.value(QStringLiteral("audio_packets_sent")).toDouble();
            const double received = metrics.value(QStringLiteral("audio_packets_received")).toDouble();
            qInfo("%s -> %s: %.0f sent, %.0f received, %s", qPrintable(from), qPrintable(to), sent, received,
                  qPrintable(metrics.value(QStringLiteral("session_duration")).toString()));
            if (from == a().userId() && to == b().userId())
                annaReported = sent > 100 && received > 100;
            if (from == b().userId() && to == a().userId())
                benReported = sent > 100 && received > 100;
        }
        QVERIFY(annaReported);
        QVERIFY(benReported);
        // Nothing is heard any more, and both are free again.
        QVERIFY(hears(a(), b().tone(), false));
        QVERIFY(hears(b(), a().tone(), false));
        QVERIFY(participantsOf(a().state()).isEmpty());
    }

    void jackServerRestartsMidSession_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("stopped (SIGTERM)") << int(SIGTERM);
        QTest::newRow("killed (SIGKILL)") << int(SIGKILL);
    }

    // ben's JACK server goes away mid-session and is started again under the same name: ben's
    // stream comes back on its own, and the two hear each other again in the same session.
    void jackServerRestartsMidSession()
    {
        QFETCH(int, signalNumber);
        QVERIFY(establish(a(), b()));
        QVERIFY(hears(a(), b().tone(), true));
        QVERIFY(hears(b(), a().tone(), true));

        QString why;
        QElapsedTimer clock;
        QVERIFY2(b().restartServer(signalNumber, &why), qPrintable(why));
        clock.start();
        const bool back = b().wireToStream(&why, [this] {
            const QJsonObject state = b().state();
            return state.value(QStringLiteral("inputDevice")).toString() == QLatin1String("system")
                && state.value(QStringLiteral("outputDevice")).toString() == QLatin1String("system");
        });
        QVERIFY2(back, qPrintable(why + QStringLiteral("\nben says: ") + b().stderrText().right(3000)));
        const qint64 streamBack = clock.elapsed();
        QVERIFY2(hears(a(), b().tone(), true, 30000),
                 qPrintable(QStringLiteral("anna does not hear ben again; ben says: ") + b().stderrText().right(3000)));
        QVERIFY(hears(b(), a().tone(), true, 30000));
        qInfo("ben's stream was back %lld ms after his server, and the two heard each other after %lld ms",
              streamBack, clock.elapsed());
        // Still the one session, with each other in it.
        QVERIFY(b().state().value(QStringLiteral("active")).toBool());
        QCOMPARE(participantsOf(a().state()), QStringList{b().userId()});
        QCOMPARE(participantsOf(b().state()), QStringList{a().userId()});
    }

    void rejection()
    {
        queue(a(), b());
        queue(a(), c());
        const int aFrom = a().mark();
        const int bFrom = b().mark();
        const int cFrom = c().mark();
        create(a());
        QVERIFY(a().waitForValue(QStringLiteral("callingChanged"), true, aFrom));
        QVERIFY(!b().waitFor(QStringLiteral("invitationReceived"), bFrom, 10000).isEmpty());
        QVERIFY(!c().waitFor(QStringLiteral("invitationReceived"), cFrom, 10000).isEmpty());
        b().command(cmd(QStringLiteral("reject")));
        const QJsonObject message = a().waitFor(QStringLiteral("invitationRejected"), aFrom, 10000);
        QCOMPARE(message.value(QStringLiteral("message")).toString(), QStringLiteral("Ben couldn't accept your session invitation."));
        // carla has not answered yet: the session goes on until she does.
        QVERIFY(a().state().value(QStringLiteral("active")).toBool());
        c().command(cmd(QStringLiteral("reject")));
        QVERIFY(a().waitForValue(QStringLiteral("activeSessionChanged"), false, aFrom));
        // The last rejection's message comes after the session has ended.
        const QString carla = QStringLiteral("Carla couldn't accept your session invitation.");
        QTRY_VERIFY(a().indexOf(QStringLiteral("invitationRejected"), aFrom, carla) >= 0);
        QVERIFY(a().indexOf(QStringLiteral("sessionEnded"), aFrom) >= 0);
        QVERIFY(a().indexOf(QStringLiteral("sessionEnded"), aFrom) < a().indexOf(QStringLiteral("invitationRejected"), aFrom, carla));
    }

    void cancellationAndCallingTimeOut()
    {
        a().command(cmd(QStringLiteral("calling_timeout"), {{QStringLiteral("ms"), 1500}}));
        queue(a(), b());
        const int aFrom = a().mark();
        const int bFrom = b().mark();
        create(a());
        QVERIFY(!b().waitFor(QStringLiteral("invitationReceived"), bFrom, 10000).isEmpty());
        QVERIFY(a().waitForValue(QStringLiteral("callingChanged"), true, aFrom));
        // Nobody answers: the calling state times out and anna leaves, which cancels the
        // invitation still open.
        QVERIFY(a().waitForValue(QStringLiteral("callingChanged"), false, aFrom, 10000));
        QVERIFY(a().waitForValue(QStringLiteral("activeSessionChanged"), false, aFrom, 10000));
        QVERIFY(!b().waitFor(QStringLiteral("sessionCancelled"), bFrom, 10000).isEmpty());
        QVERIFY(!b().state().value(QStringLiteral("active")).toBool());
        a().command(cmd(QStringLiteral("calling_timeout"), {{QStringLiteral("ms"), 30000}}));
    }

    // The service killed mid-session and started again. It keeps its accounts but not its
    // sessions: the audio between the peers goes on meanwhile, both channels come back while the
    // session runs, both clients learn from the service that the session is over, and a later
    // call reaches the peer.
    void serviceKilledAndStartedAgain()
    {
        QVERIFY(establish(a(), b()));
        QVERIFY(hears(a(), b().tone(), true));
        const int aFrom = a().mark();
        const int bFrom = b().mark();
        const QList<int> refused{refusedAttempts(a()), refusedAttempts(b())};
        m_service->kill();
        // Down until both clients found it gone and were refused once.
        QVERIFY2(waitForRefusedAttempt({&a(), &b()}, refused), qPrintable(signallingLog(a()) + QLatin1Char('\n') + signallingLog(b())));
        QVERIFY(hears(a(), b().tone(), true));
        QVERIFY(hears(b(), a().tone(), true));
        QVERIFY(m_service->startAgain());

        QVERIFY2(channelsOpen({a().userId(), b().userId()}, 60000),
                 qPrintable(signallingLog(a()) + QLatin1Char('\n') + signallingLog(b())));
        QVERIFY2(a().waitForValue(QStringLiteral("activeSessionChanged"), false, aFrom, 20000), qPrintable(signallingLog(a())));
        QVERIFY2(b().waitForValue(QStringLiteral("activeSessionChanged"), false, bFrom, 20000), qPrintable(signallingLog(b())));
        QVERIFY(hears(a(), b().tone(), false));

        // Everyone's channel is back (carla's through the reachability watch): a new call works.
        QVERIFY(channelsOpen({a().userId(), b().userId(), c().userId()}, 60000));
        QVERIFY(establish(a(), b()));
        QVERIFY(hears(b(), a().tone(), true));
    }

    // One client's channel is down while its peer leaves: the leave reaches it once its
    // channel is back, during the session, and a later call reaches it.
    void leaveWhileChannelDownReachesPeer()
    {
        QVERIFY(establish(a(), b()));
        const QString sessionId = a().state().value(QStringLiteral("session")).toObject()
                                      .value(QStringLiteral("session_id")).toString();
        const int bFrom = b().mark();
        const QList<int> refused{refusedAttempts(b())};
        m_service->setListening(false);
        QCOMPARE(m_service->dropChannels(b().userId()), 1);
        QVERIFY(waitForRefusedAttempt({&b()}, refused));

        a().command(cmd(QStringLiteral("leave")));
        QTRY_VERIFY_WITH_TIMEOUT(!a().state().value(QStringLiteral("active")).toBool(), 10000);
        // The service took anna out; ben, whose channel is down, has not heard of it.
        const auto membersOf = [this](const QString &id) {
            for (const QJsonValue &session : m_service->state().value(QStringLiteral("sessions")).toArray()) {
                if (session.toObject().value(QStringLiteral("id")).toString() == id)
                    return session.toObject().value(QStringLiteral("members")).toArray();
            }
            return QJsonArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(membersOf(sessionId), QJsonArray{b().userId()}, 10000);
        QVERIFY(b().state().value(QStringLiteral("active")).toBool());

        m_service->setListening(true);
        QVERIFY2(channelsOpen({b().userId()}, 60000), qPrintable(signallingLog(b())));
        QVERIFY2(b().waitForValue(QStringLiteral("activeSessionChanged"), false, bFrom, 20000), qPrintable(signallingLog(b())));
        QVERIFY(participantsOf(b().state()).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);

        QVERIFY(establish(a(), b()));
        QVERIFY(hears(b(), a().tone(), true));
    }
};

QTEST_GUILESS_MAIN(TestSessionEndToEnd)
#include "tst_sessione2e.moc"
