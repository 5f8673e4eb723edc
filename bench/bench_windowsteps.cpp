// How soon the application window answers three steps a user takes, and how long it stops
// answering meanwhile: "AUDIO SESSION" to the session page (and on to "Calling..."), accepting an
// invitation to the session page, and Settings then Video to the video panel. The window runs in
// this process (tests/common/ClientWindow) against the stand-in service and coturn in a network
// namespace of the benchmark's own (tests/common/SessionRig), with automatic port forwarding on,
// as a new user has it: the namespace gets a LAN link (a veth pair) with no gateway on it, so the
// UPnP discovery waits for answers that never come, as on a home network without UPnP, and its
// multicast stays in the namespace. The other user is a client process without a window.
//
// Reported per step, over kRounds rounds: the time from the click to the first sign that the
// click was taken (the next page or a waiting indicator), to the next page, and the longest stall
// of the GUI thread (StallProbe, 10 ms timer) from the click until the step's end.

#include "CameraManager.h"
#include "ClientWindow.h"
#include "Contact.h"
#include "ContactManager.h"
#include "Controller.h"
#include "NetworkNamespace.h"
#include "ProbedClient.h"
#include "SceneSearch.h"
#include "SessionManager.h"
#include "SessionRig.h"
#include "SettingsManager.h"
#include "VideoProvider.h"
#include "StallProbe.h"
#include "UserManager.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kRounds = 3;

bool shown(QQuickItem *item)
{
    return item && item->isVisible() && item->opacity() > 0.0;
}

struct Step {
    std::vector<double> feedback;
    std::vector<double> page;
    std::vector<double> later;
    std::vector<double> stall;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double largest(const std::vector<double> &values)
{
    return values.empty() ? -1.0 : *std::max_element(values.begin(), values.end());
}

class Window
{
public:
    bool start(QString *why)
    {
        const SessionRig::Outcome outcome = m_rig.start(why);
        if (outcome != SessionRig::Ready)
            return false;
        // A LAN without a gateway: the discovery is sent there and nobody answers.
        const QList<QStringList> lan{
            {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
            {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
            {"ip", "link", "set", "lan0", "up"},
            {"ip", "link", "set", "lan1", "up"},
            {"ip", "route", "add", "239.255.255.250/32", "dev", "lan0"},
        };
        for (const QStringList &command : lan) {
            QString output;
            if (!m_rig.networkNamespace()->run(command, &output)) {
                *why = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + output;
                return false;
            }
        }
        const QStringList ids = m_rig.createContacts({QStringLiteral("anna"), QStringLiteral("ben")});
        if (ids.size() != 2) {
            *why = QStringLiteral("no users");
            return false;
        }
        StandInService *service = m_rig.service();
        m_anna = std::make_unique<ProbedClient>(0, ids[0], QStringLiteral("anna"), service->tokenFor(ids[0]));
        m_ben = std::make_unique<ProbedClient>(1, ids[1], QStringLiteral("ben"), service->tokenFor(ids[1]));
        if (!m_anna->startServer(why) || !m_ben->startServer(why) || !m_window.open(*m_anna, why))
            return false;
        controller()->settingsManager()->setPortForwardAuto(true);
        m_probe.start();

        controller()->userManager()->signin(QStringLiteral("anna@example.org"), QStringLiteral("pw-anna-1"));
        if (!waitFor([this] { return page() == item("homePage"); }, 30000)) {
            *why = QStringLiteral("anna is not signed in");
            return false;
        }
        if (!m_ben->startProcess(why))
            return false;
        m_ben->command({{"cmd", "signin"}, {"id", m_ben->userId()}, {"name", m_ben->name()}, {"token", m_ben->token()}});
        if (!waitFor([this] { return controller()->contactManager()->contactWithUserId(m_ben->userId()); }, 30000)
            || !waitFor([service] { return service->state().value(QStringLiteral("channels")).toArray().size() == 2; }, 30000)) {
            *why = QStringLiteral("ben is not there");
            return false;
        }
        return true;
    }

    void stop()
    {
        m_window.close();
        if (m_ben)
            m_ben->stop();
        if (m_anna)
            m_anna->stop();
        m_rig.stop();
    }

    Controller *controller() const { return m_window.controller(); }
    SessionManager *sessions() const { return controller()->sessionManager(); }
    QQuickItem *item(const char *name) const
    {
        return SceneSearch::findItem(m_window.view()->contentItem(), QString::fromLatin1(name));
    }
    QObject *page() const
    {
        QQuickItem *stack = item("pageStack");
        return stack ? stack->property("currentItem").value<QObject *>() : nullptr;
    }

    static bool waitFor(const std::function<bool()> &condition, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(1);
        }
        return true;
    }

    bool click(QQuickItem *item)
    {
        const QRectF last = SceneSearch::whenStill(item, 300, 15000);
        if (last.isEmpty())
            return false;
        // The pointer goes there first, as a hand's would: the navigation entries act on a release
        // only over an entry that knows the pointer is on it.
        const QPoint centre = last.center().toPoint();
        QTest::mouseMove(m_window.view(), centre);
        QTest::qWait(50);
        m_probe.reset();
        m_clock.start();
        QTest::mouseClick(m_window.view(), Qt::LeftButton, Qt::NoModifier, centre);
        return true;
    }

    // Times from the click: the first feedback, the next page, and a later state when given.
    bool measure(Step *step, const std::function<bool()> &feedback, const std::function<bool()> &next,
                 const std::function<bool()> &later = {})
    {
        double fed = -1.0;
        const bool reached = waitFor([&] {
            if (fed < 0 && (feedback() || next()))
                fed = double(m_clock.nsecsElapsed()) / 1e6;
            return next();
        }, 30000);
        if (!reached)
            return false;
        step->feedback.push_back(fed);
        step->page.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        if (later) {
            if (!waitFor(later, 30000))
                return false;
            step->later.push_back(double(m_clock.nsecsElapsed()) / 1e6);
        }
        // One more firing of the probe counts a stall that has just ended.
        const int firings = m_probe.firings();
        waitFor([&] { return m_probe.firings() > firings + 1; }, 5000);
        step->stall.push_back(double(m_probe.longestStall()));
        return true;
    }

    bool leaveAll()
    {
        if (sessions()->activeSession())
            sessions()->leaveSession();
        m_ben->command({{"cmd", "leave"}});
        m_ben->command({{"cmd", "reject"}});
        StandInService *service = m_rig.service();
        return waitFor([this, service] {
            return !sessions()->activeSession() && page() == item("homePage")
                && service->state().value(QStringLiteral("sessions")).toArray().isEmpty();
        }, 30000);
    }

    bool audioSession(Step *step)
    {
        if (!waitFor([this] { return page() == item("homePage") && !shown(item("startingOverlay")); }, 15000))
            return false;
        // The contacts tab shows the queue beside the list.
        if (!click(item("contactsEntry")))
            return false;
        sessions()->clearQueue();
        sessions()->addToQueue(controller()->contactManager()->contactWithUserId(m_ben->userId()));
        if (!click(item("audioSessionButton")))
            return false;
        const bool ok = measure(
            step, [this] { return shown(item("startingIndicator")); },
            [this] { return page() == item("sessionPage"); },
            [this] { QQuickItem *title = item("sessionTitle");
                     return title && title->property("text").toString() == QLatin1String("Calling..."); });
        return ok && leaveAll();
    }

    bool accept(Step *step)
    {
        m_ben->command({{"cmd", "clearqueue"}});
        m_ben->command({{"cmd", "queue"}, {"id", m_anna->userId()}});
        m_ben->command({{"cmd", "create"}, {"title", "Rehearsal"}, {"video", false}});
        QQuickItem *acceptButton = nullptr;
        if (!waitFor([&] { return (acceptButton = item("acceptAudioButton")) && acceptButton->isVisible(); }, 30000))
            return false;
        QTest::qWait(300); // the dialog's opening transition
        if (!click(acceptButton))
            return false;
        const bool ok = measure(step, [this] { return shown(item("startingOverlay")); },
                                [this] { return page() == item("sessionPage"); },
                                [this] { return sessions()->participants().size() == 1; });
        return ok && leaveAll();
    }

    bool videoSettings(Step *step)
    {
        if (!click(item("settingsEntry"))) {
            std::printf("no settings entry to click\n");
            return false;
        }
        if (!waitFor([this] { return shown(item("section2")); }, 15000)) {
            std::printf("no Video section shown\n");
            return false;
        }
        QTest::qWait(300); // the page's transition
        if (!click(item("section2"))) {
            std::printf("the Video section cannot be clicked\n");
            return false;
        }
        // The stall is watched until the preview has started: the camera is made and loaded on
        // this thread once the list is there.
        const bool ok = measure(step, [this] { return shown(item("panel2")); }, [this] { return shown(item("panel2")); },
                                [this] { return controller()->cameraManager()->previewProvider()->enabled(); });
        if (!ok)
            std::printf("no video panel shown\n");
        click(item("contactsEntry"));
        return ok;
    }

private:
    SessionRig m_rig;
    std::unique_ptr<ProbedClient> m_anna;
    std::unique_ptr<ProbedClient> m_ben;
    ClientWindow m_window;
    StallProbe m_probe;
    QElapsedTimer m_clock;
};

void report(benchmark::State &state, const char *name, const Step &step, const char *later)
{
    state.SetIterationTime(median(step.page) / 1000.0);
    state.counters["feedback_ms"] = median(step.feedback);
    state.counters["page_ms"] = median(step.page);
    state.counters["stall_max_ms"] = largest(step.stall);
    state.counters["stall_median_ms"] = median(step.stall);
    std::printf("%s: %d rounds; feedback median %.0f ms (max %.0f); next page median %.0f ms (max %.0f); "
                "longest stall median %.0f ms, max %.0f ms",
                name, int(step.page.size()), median(step.feedback), largest(step.feedback), median(step.page),
                largest(step.page), median(step.stall), largest(step.stall));
    if (later && !step.later.empty())
        std::printf("; %s median %.0f ms (max %.0f)", later, median(step.later), largest(step.later));
    std::printf("\n");
    std::fflush(stdout);
}

void BM_WindowSteps(benchmark::State &state)
{
    Window window;
    QString why;
    if (!window.start(&why)) {
        window.stop();
        state.SkipWithError(qPrintable(QStringLiteral("no window: ") + why));
        return;
    }
    Step audio, accepted, video;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const char *failed = !window.audioSession(&audio) ? "AUDIO SESSION"
                : !window.accept(&accepted)                   ? "accept"
                                                              : nullptr;
            // The video panel is measured when it can be reached; the other steps go on without it.
            if (!failed && !window.videoSettings(&video))
                std::printf("round %d: the step Settings > Video did not end\n", round);
            if (failed) {
                std::printf("round %d: the step %s did not end\n", round, failed);
                report(state, "AUDIO SESSION", audio, "\"Calling...\"");
                report(state, "accept", accepted, "peer joined");
                std::fflush(stdout);
                window.stop();
                state.SkipWithError("a step did not end");
                return;
            }
        }
    }
    report(state, "AUDIO SESSION", audio, "\"Calling...\"");
    report(state, "accept", accepted, "peer joined");
    report(state, "Settings > Video", video, "preview started");
    window.stop();
}

} // namespace

BENCHMARK(BM_WindowSteps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
