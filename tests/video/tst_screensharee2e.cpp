// A screen shared in a real two-client session. Inside a network namespace of the test's own
// (only loopback): the stand-in service, coturn, and per client a JACK dummy server with a probe
// and a client process (tests/session/session_client.cpp). The first client runs on the test's
// X server, which has two screens of different sizes, each painted a colour of its own; it shares
// the larger one, and the second client must show pictures of that screen's colour at the
// capture's size.
//
// Then a minute of sharing against a stretch of the same session without video: the sharing
// client's session blocks skipped for the lock, the cycles either client's callback overran and
// the tones both clients hear must stay as they were, and its memory must not keep growing. The
// JACK servers' xruns are reported beside them.

#include "ProbedClient.h"
#include "SessionRig.h"
#include "XScreenColours.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <memory>
#include <numeric>

namespace {

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

// What disturbs audio, counted over a stretch of the session.
struct AudioCounts {
    double skippedA = 0;
    double skippedB = 0;
    int xrunsA = 0;
    int xrunsB = 0;
    // Cycles the client's own callback overran (the server found it still running): what a lock
    // held or work done in the audio path would show, apart from the machine being late.
    int overrunsA = 0;
    int overrunsB = 0;

    AudioCounts operator-(const AudioCounts &o) const
    {
        return {skippedA - o.skippedA, skippedB - o.skippedB, xrunsA - o.xrunsA,
                xrunsB - o.xrunsB, overrunsA - o.overrunsA, overrunsB - o.overrunsB};
    }
    QString text() const
    {
        return QStringLiteral("skipped blocks %1 (A) %2 (B), xruns %3 (A) %4 (B), callback overruns %5 (A) %6 (B)")
            .arg(skippedA).arg(skippedB).arg(xrunsA).arg(xrunsB).arg(overrunsA).arg(overrunsB);
    }
};

int overruns(const ProbedClient &client)
{
    return client.jackOutput().count("client = Tallowmere was not finished, state = Running");
}

// Whether the count over a stretch of with seconds stays within what the quiet stretch of
// without seconds gave, scaled to the same length: at most twice that, plus a slack. A capture
// that held up the audio would cost a block or a cycle per grab (30 a second).
bool within(double with, int withSeconds, double without, int withoutSeconds, double slack)
{
    return with <= 2.0 * without * withSeconds / withoutSeconds + slack;
}

constexpr int kQuietSeconds = 20;
constexpr int kSharingSeconds = 60;

// Skipped session blocks depend on the client alone and get a small slack. The client's overruns
// get one a second: in the sanitizer build a receiver decoding the large screen was late up to 43
// times a minute (quiet: 2 in 20 s) in a run with nothing else on eight cores, and a sharer 50 on
// two cores. Far below the 30 a second of a capture that holds the audio up. The servers' xruns
// are not held to it: besides every overrun they count the dummy driver's timer and the probe
// waking late, which is the machine (a CI run saw 2 in the quiet stretch and 119 in the minute of
// sharing at one server, with 13 overruns of its client).
bool asQuiet(const AudioCounts &quiet, const AudioCounts &sharing)
{
    return within(sharing.skippedA, kSharingSeconds, quiet.skippedA, kQuietSeconds, 30)
        && within(sharing.skippedB, kSharingSeconds, quiet.skippedB, kQuietSeconds, 30)
        && within(sharing.overrunsA, kSharingSeconds, quiet.overrunsA, kQuietSeconds, kSharingSeconds)
        && within(sharing.overrunsB, kSharingSeconds, quiet.overrunsB, kQuietSeconds, kSharingSeconds);
}

QString comparison(const AudioCounts &quiet, const AudioCounts &sharing)
{
    return QStringLiteral("without video (%1 s): %2; sharing (%3 s): %4")
        .arg(kQuietSeconds).arg(quiet.text()).arg(kSharingSeconds).arg(sharing.text());
}

} // namespace

class TestScreenShareEndToEnd : public QObject
{
    Q_OBJECT

private:
    SessionRig m_rig;
    StandInService *m_service = nullptr;
    std::unique_ptr<ProbedClient> m_a;
    std::unique_ptr<ProbedClient> m_b;

    AudioCounts counts()
    {
        AudioCounts c;
        c.skippedA = m_a->state().value(QStringLiteral("skippedBlocks")).toDouble();
        c.skippedB = m_b->state().value(QStringLiteral("skippedBlocks")).toDouble();
        c.xrunsA = m_a->xruns();
        c.xrunsB = m_b->xruns();
        c.overrunsA = overruns(*m_a);
        c.overrunsB = overruns(*m_b);
        return c;
    }

    QJsonObject videoStats(ProbedClient &viewer, const ProbedClient &peer)
    {
        const int from = viewer.mark();
        viewer.send(cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), peer.userId()}}));
        return viewer.waitFor(QStringLiteral("videostats"), from, 10000);
    }

    QJsonObject screen(int index = -1)
    {
        const int from = m_a->mark();
        m_a->send(cmd(QStringLiteral("screen"), {{QStringLiteral("index"), index}}));
        return m_a->waitFor(QStringLiteral("screen"), from, 10000);
    }

    bool establish()
    {
        m_a->command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), m_b->userId()}}));
        const int bFrom = m_b->mark();
        m_a->command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Screens")},
                                                    {QStringLiteral("video"), false}}));
        if (m_b->waitFor(QStringLiteral("invitationReceived"), bFrom, 15000).isEmpty())
            return false;
        m_b->command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), false}}));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            const int a = m_a->state().value(QStringLiteral("participants")).toArray().size();
            const int b = m_b->state().value(QStringLiteral("participants")).toArray().size();
            if (a == 1 && b == 1)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_screensharee2e"));
        QVERIFY2(XScreenColours::paint(XScreenColours::twoColours()), "the test's X server needs two screens");
        TALLOWMERE_START_SESSION_RIG(m_rig, "the end-to-end screen sharing test");
        m_service = m_rig.service();
        const QStringList names{QStringLiteral("anna"), QStringLiteral("ben")};
        const QStringList ids = m_rig.createContacts(names);
        QCOMPARE(ids.size(), 2);
        m_a = std::make_unique<ProbedClient>(0, ids[0], names[0], m_service->tokenFor(ids[0]));
        m_b = std::make_unique<ProbedClient>(1, ids[1], names[1], m_service->tokenFor(ids[1]));
        QString why;
        // The sharing client runs on the test's X server (DISPLAY is inherited).
        QVERIFY2(m_a->startServer(&why), qPrintable(why));
        m_a->setEnvironmentValue(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QVERIFY2(m_a->startProcess(&why), qPrintable(why));
        QVERIFY2(m_b->start(&why), qPrintable(why));
        for (ProbedClient *client : {m_a.get(), m_b.get()}) {
            client->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), client->userId()},
                                                           {QStringLiteral("name"), client->name()},
                                                           {QStringLiteral("token"), client->token()}}));
        }
        // Both signed in: on a loaded machine (8 tests side by side, sanitizers) it once took all
        // of 15 s; a sign-in that never comes still fails here.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 2, 60000);
    }

    void cleanupTestCase()
    {
        for (ProbedClient *client : {m_a.get(), m_b.get()}) {
            if (!client)
                continue;
            client->stop();
            const QString fault = client->fault();
            QVERIFY2(fault.isEmpty(), qPrintable(client->name() + QStringLiteral(": ") + fault));
        }
        m_a.reset();
        m_b.reset();
        m_rig.stop();
    }

    void sharingTheLargeScreenLeavesTheAudioAlone()
    {
        QVERIFY(establish());
        QVERIFY2(m_b->hears(m_a->tone(), true), "B does not hear A");
        QVERIFY2(m_a->hears(m_b->tone(), true), "A does not hear B");

        // The same session without video first: what this machine loses anyway.
        const AudioCounts quietStart = counts();
        QTest::qWait(kQuietSeconds * 1000);
        const AudioCounts quiet = counts() - quietStart;

        const QJsonArray screens = screen().value(QStringLiteral("screens")).toArray();
        QCOMPARE(screens.size(), 2);
        int large = -1;
        for (int i = 0; i < screens.size(); ++i) {
            if (screens.at(i).toString() == QLatin1String("2560x1440"))
                large = i;
        }
        QVERIFY2(large >= 0, qPrintable(QJsonDocument(screens).toJson(QJsonDocument::Compact)));
        QVERIFY(screen(large).value(QStringLiteral("sharing")).toBool());

        // B shows the large screen's colour, scaled to 1920 wide.
        videoStats(*m_b, *m_a);
        QTRY_COMPARE_WITH_TIMEOUT(videoStats(*m_b, *m_a).value(QStringLiteral("size")).toString(),
                                  QStringLiteral("1920x1080"), 30000);
        const QRgb expected = XScreenColours::twoColours().at(1);
        const QRgb shown = QRgb(videoStats(*m_b, *m_a).value(QStringLiteral("colour")).toDouble());
        QVERIFY2(XScreenColours::near(shown, expected, 12), qPrintable(QString::number(shown, 16)));

        // A minute of sharing.
        const AudioCounts sharingStart = counts();
        const int presentedStart = videoStats(*m_b, *m_a).value(QStringLiteral("presented")).toInt();
        QList<double> rss;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kSharingSeconds * 1000) {
            rss.append(m_a->state().value(QStringLiteral("rssKb")).toDouble() / 1024.0);
            QTest::qWait(2500);
        }
        const AudioCounts sharing = counts() - sharingStart;
        const QJsonObject shownAtEnd = videoStats(*m_b, *m_a);
        const int presented = shownAtEnd.value(QStringLiteral("presented")).toInt() - presentedStart;
        QStringList rssText;
        for (double mb : qAsConst(rss))
            rssText.append(QString::number(mb, 'f', 0));
        qInfo("Without video (%d s): %s", kQuietSeconds, qPrintable(quiet.text()));
        qInfo("Sharing (%d s): %s; B showed %d pictures", kSharingSeconds, qPrintable(sharing.text()), presented);
        qInfo("A's memory every 2.5 s (MB): %s", qPrintable(rssText.join(QLatin1Char(' '))));

        // The pictures kept coming, still of that screen.
        QVERIFY2(presented >= kSharingSeconds * 2, qPrintable(QString::number(presented)));
        QCOMPARE(shownAtEnd.value(QStringLiteral("size")).toString(), QStringLiteral("1920x1080"));

        // The audio as without video. Machine noise from outside the test comes in bursts: when
        // this minute differs, another minute of sharing is measured against the same stretch
        // before any video ran, and the audio fails only if sharing disturbs it both times.
        if (!asQuiet(quiet, sharing)) {
            qInfo("The minute of sharing differs; measuring another");
            const AudioCounts againStart = counts();
            QTest::qWait(kSharingSeconds * 1000);
            const AudioCounts again = counts() - againStart;
            const QString all = comparison(quiet, sharing) + QStringLiteral("; again: ") + again.text();
            qInfo("%s", qPrintable(all));
            QVERIFY2(asQuiet(quiet, again), qPrintable(all));
        }
        // And the tones still come through both ways.
        QVERIFY2(m_b->hears(m_a->tone(), true, 5000), "B no longer hears A");
        QVERIFY2(m_a->hears(m_b->tone(), true, 5000), "A no longer hears B");

        // Memory flat: the last quarter of the minute stays near the first, within what the
        // allocator's caches swing by (some 40 MB here under the sanitizers) and far below what
        // even one frame kept per second would add (8 MB a picture at 1920x1080, 360 MB).
        const int quarter = rss.size() / 4;
        const double first = std::accumulate(rss.begin(), rss.begin() + quarter, 0.0) / quarter;
        const double last = std::accumulate(rss.end() - quarter, rss.end(), 0.0) / quarter;
        QVERIFY2(last - first < 64.0, qPrintable(rssText.join(QLatin1Char(' '))));

        m_a->command(cmd(QStringLiteral("video"), {{QStringLiteral("on"), false}}));
        m_a->command(cmd(QStringLiteral("leave")));
        m_b->command(cmd(QStringLiteral("leave")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->state().value(QStringLiteral("active")).toBool(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_b->state().value(QStringLiteral("active")).toBool(), 10000);
    }
};

// A GUI application: its connection to the X server lasts the whole test. Without one the server
// resets when its last client leaves, and the painted screens turn black again.
QTEST_MAIN(TestScreenShareEndToEnd)
#include "tst_screensharee2e.moc"
