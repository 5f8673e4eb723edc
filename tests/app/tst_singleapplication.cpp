/*
 * Launches its own executable a second time to check that the message reaches the first process
 * and wakes its window. main() picks the role: with --second-launch the process only sends and
 * exits, otherwise it runs the tests. The waits keep the first process's event loop turning, so it
 * can take the message while the other process runs.
 */
#include "QtLocalPeer.h"
#include "QtSingleApplication.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <cstring>

// A second launch of this very executable, as the real client's second launch does it.
static int runSecondLaunch(int argc, char **argv)
{
    QtSingleApplication app(argc, argv);
    // Exit code 3 means no first instance was found, which the test's exit code check tells apart
    // from success.
    if (!app.isRunning())
        return 3;
    app.sendMessage(QStringLiteral("Wake up"), 5000);
    return 0;
}

class TestSingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void wakeUpShowsAndRaisesTheWindow()
    {
        auto *app = qobject_cast<QtSingleApplication *>(QCoreApplication::instance());
        QVERIFY(app);
        QVERIFY(!app->isRunning());

        QWindow window;
        window.resize(200, 100);
        app->setActivationWindow(&window, true);
        QVERIFY(!window.isVisible());

        QSignalSpy relayed(app, &QtSingleApplication::messageReceived);
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--second-launch") });
        QVERIFY(relayed.wait(10000));
        QCOMPARE(relayed.at(0).at(0).toString(), QStringLiteral("Wake up"));
        QVERIFY(window.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
        QCOMPARE(second.exitCode(), 0);

        // Without activation the message still arrives but leaves the window alone.
        window.hide();
        app->setActivationWindow(&window, false);
        second.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--second-launch") });
        // wait() needs a new emission, so the first launch's record cannot satisfy it.
        QVERIFY(relayed.wait(10000));
        QVERIFY(!window.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
    }
};

int main(int argc, char *argv[])
{
    // Decided before any application object exists, because each role creates its own and a
    // process may hold only one.
    if (argc >= 2 && std::strcmp(argv[1], "--second-launch") == 0)
        return runSecondLaunch(argc, argv);
    QtSingleApplication app(argc, argv);
    TestSingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
