// The JACK server fixture that every audio, session and window test starts its servers through.

#include "JackServer.h"
#include "JackTestClient.h"

#include <QElapsedTimer>
#include <QtTest>

#include <csignal>

class TestJackServer : public QObject
{
    Q_OBJECT

private slots:
    // A test that freezes its own server (to see the client survive a server that no longer
    // answers) must not freeze every other test's start with it: the pool skips the frozen name.
    void frozenServerBesideDoesNotHoldUpAStart()
    {
        JackServer frozen;
        QVERIFY(frozen.start(2, 2));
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
