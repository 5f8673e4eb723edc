// Launches the real client under the test X server, as a user would, and checks the
// single-instance behaviour end to end.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {
const QString kTitle = QStringLiteral("Tallowmere 3.8.0");

// The geometry of the top-level window with the given title, from xwininfo; empty when absent.
QString windowGeometry(const QString &title)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") });
    if (!xwininfo.waitForFinished(5000))
        return QString();
    const QString out = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    const QRegularExpression line(QStringLiteral("\"%1\":.*\\s(\\d+x\\d+)\\+").arg(QRegularExpression::escape(title)));
    const auto match = line.match(out);
    return match.hasMatch() ? match.captured(1) : QString();
}
}

class TestStartup : public QObject
{
    Q_OBJECT

private:
    QProcess *launch()
    {
        auto *process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(TALLOWMERE_EXECUTABLE), QStringList());
        return process;
    }

    static void stop(QProcess *process)
    {
        if (process->state() == QProcess::NotRunning)
            return;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

private slots:
    void cleanup()
    {
        for (QProcess *process : findChildren<QProcess *>()) {
            stop(process);
            delete process;
        }
    }

    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run through scripts/test-env.sh)");
    }

    void singleInstanceEndToEnd()
    {
        QProcess *first = launch();
        QVERIFY(first->waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(kTitle), QStringLiteral("960x640"), 30000);

        // A second launch wakes the first and leaves with status 0. How fast is not asserted here:
        // a sanitizer build on a loaded machine says little about it.
        QElapsedTimer clock;
        clock.start();
        QProcess *second = launch();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        qInfo("second launch finished after %lld ms", clock.elapsed());
        QCOMPARE(first->state(), QProcess::Running);

        // After a crash the lock goes with the process: the next launch becomes the instance.
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(windowGeometry(kTitle).isEmpty(), 5000);

        QProcess *third = launch();
        QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(kTitle), QStringLiteral("960x640"), 30000);
        QTest::qWait(1000);
        QCOMPARE(third->state(), QProcess::Running);

        // And it answers wake-ups in turn.
        QProcess *fourth = launch();
        QVERIFY(fourth->waitForFinished(15000));
        QCOMPARE(fourth->exitCode(), 0);
        stop(third);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
