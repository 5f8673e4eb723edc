// The JACK server fixture that every audio, session and window test starts its servers through.

#include "JackServer.h"
#include "JackTestClient.h"

#include <QElapsedTimer>
#include <QtTest>

#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

class TestJackServer : public QObject
{
    Q_OBJECT

private slots:
    // A test that freezes its own server (to see the client survive a server that no longer
    // answers) must not freeze every other test's start with it: the pool skips the frozen name.
    void frozenServerBesideDoesNotHoldUpAStart()
    {
        JackServer frozen;
        QVERIFY2(frozen.start(2, 2), frozen.output().constData());
        frozen.signal(SIGSTOP);
        auto thaw = qScopeGuard([&] { frozen.signal(SIGCONT); });

        JackServer next;
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(next.start(2, 2), next.output().constData());
        qInfo("second server started in %lld ms beside a frozen one", clock.elapsed());
        QVERIFY(next.name() != frozen.name());
    }

    // A server stopped to be started again keeps its name while it is down: a server that another
    // test starts meanwhile takes another name, or a client following the first server would
    // find the other one under its name.
    void stoppedServerKeepsItsName()
    {
        JackServer first;
        QVERIFY2(first.start(2, 2), first.output().constData());
        first.signal(SIGTERM);
        QVERIFY(!first.isRunning());

        JackServer second;
        QVERIFY2(second.start(2, 2), second.output().constData());
        QVERIFY2(second.name() != first.name(), qPrintable(second.name()));

        QVERIFY2(first.startAgain(), first.output().constData());
        JackTestClient tester(first.name());
        QTRY_VERIFY_WITH_TIMEOUT(tester.open(), 20000);
    }

    // A loaded server prints a line or two per late cycle. A test thread that waits inside a
    // libjack call for that server runs no event loop meanwhile, and a request the server answers
    // with a message of its own (here a connection of a port that does not exist) must not wait
    // for the output before it to be read.
    void lateCyclesDoNotSilenceTheServer()
    {
        JackServer jack;
        QVERIFY2(jack.start(2, 2), jack.output().constData());
        // Late every cycle (5 ms of a 2.7 ms cycle): some 20 kB of output a second.
        jack_client_t *late = jack_client_open("late", jack_options_t(JackServerName | JackNoStartServer), nullptr,
                                               jack.name().toUtf8().constData());
        QVERIFY(late);
        auto closeLate = qScopeGuard([late] { jack_client_close(late); });
        jack_set_process_callback(late, [](jack_nframes_t, void *) {
            usleep(5000);
            return 0;
        }, nullptr);
        QVERIFY(jack_activate(late) == 0);

        // No event loop from here on, as in a test waiting in libjack.
        QThread::sleep(5);
        std::atomic<bool> answered{false};
        std::thread asking([&] {
            jack_connect(late, "nobody:out", "system:playback_1");
            answered = true;
        });
        QDeadlineTimer deadline(20000);
        while (!answered && !deadline.hasExpired())
            QThread::msleep(50);
        if (!answered) {
            asking.detach();
            QFAIL("the server did not answer a request for 20 s");
        }
        asking.join();
        QVERIFY(JackServer::lateClients(jack.output()) > 100);
    }

    // Tests open their probe client again when a first try failed on a server just started; the
    // client of the earlier try must not keep its name from the next.
    void probeClientOpensAgain()
    {
        JackServer jack;
        QVERIFY2(jack.start(2, 2), jack.output().constData());
        JackTestClient tester(jack.name());
        QVERIFY(tester.open());
        QVERIFY(tester.open());
        QTRY_VERIFY(tester.ports(QStringLiteral("^tester:")).contains(QStringLiteral("tester:out_1")));
    }
};

QTEST_GUILESS_MAIN(TestJackServer)
#include "tst_jackserver.moc"
