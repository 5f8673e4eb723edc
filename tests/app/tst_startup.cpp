// Launches the real client under the test X server, as a user would, and checks the
// single-instance behaviour and the quit end to end.
#include "JackServer.h"
#include "JackTestClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <cstring>

#include <xcb/xcb.h>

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

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Asks the top-level window with the given title to close, as a window manager's close button
// does (WM_DELETE_WINDOW); false when there is no such window.
bool closeWindow(const QString &title)
{
    int ignored = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &ignored);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    xcb_window_t found = XCB_WINDOW_NONE;
    const QByteArray wanted = title.toUtf8();
    for (int i = 0; tree && i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
        const xcb_window_t child = xcb_query_tree_children(tree)[i];
        xcb_get_property_reply_t *name = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, child, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
        if (name && QByteArray(static_cast<const char *>(xcb_get_property_value(name)),
                               xcb_get_property_value_length(name)) == wanted)
            found = child;
        std::free(name);
    }
    std::free(tree);
    if (found != XCB_WINDOW_NONE) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = found;
        event.type = atom(connection, "WM_PROTOCOLS");
        event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Checked, so that the server has handled the request before the connection closes:
        // sent, flushed and disconnected at once, it was now and then lost on a busy machine and
        // the client never heard of the close.
        std::free(xcb_request_check(connection, xcb_send_event_checked(connection, 0, found, XCB_EVENT_MASK_NO_EVENT,
                                                                       reinterpret_cast<const char *>(&event))));
    }
    xcb_disconnect(connection);
    return found != XCB_WINDOW_NONE;
}
}

class TestStartup : public QObject
{
    Q_OBJECT

private:
    QProcess *launch(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        auto *process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setProcessEnvironment(env);
        process->start(QStringLiteral(TALLOWMERE_EXECUTABLE), QStringList());
        return process;
    }

    // Waits for the client's window to show at its first size. A client that ends first (no
    // display, a crash) fails the wait at once, with how it ended; its errors are above.
    static QString waitForWindow(QProcess *client, int timeoutMs = 30000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (windowGeometry(kTitle) == QLatin1String("960x640"))
                return QString();
            if (client->state() == QProcess::NotRunning || client->waitForFinished(0))
                return QStringLiteral("the client ended before its window showed: %1 %2")
                    .arg(client->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code") : QStringLiteral("crashed, signal/code"))
                    .arg(client->exitCode());
            if (clock.elapsed() > timeoutMs)
                return QStringLiteral("no window after %1 ms").arg(clock.elapsed());
            QTest::qWait(200);
        }
    }

    // Whether the window is gone within so much wall-clock time. Each look runs xwininfo, which
    // takes a second or more on a loaded machine: a QTRY loop counts its steps, not the time, and
    // waited ten minutes for a window that never came.
    static bool windowGoneWithin(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!windowGeometry(kTitle).isEmpty()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(200);
        }
        return true;
    }

    // Ids of the top-level windows with the given title (xdotool's search).
    static QStringList windowIds(const QString &title)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                  QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
        if (!xdotool.waitForFinished(5000))
            return {};
        return QString::fromLocal8Bit(xdotool.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
        const QString shown = waitForWindow(first);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));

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
        // The kernel takes its time to tear down a sanitizer build's mappings on a busy machine
        // (over 5 s once, with a busy process on every core): how long it takes is not the point.
        QElapsedTimer killed;
        killed.start();
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(60000));
        if (killed.elapsed() > 2000)
            qInfo("the killed instance was gone after %lld ms", killed.elapsed());
        QVERIFY(windowGoneWithin(5000));

        QProcess *third = launch();
        const QString shownAgain = waitForWindow(third);
        QVERIFY2(shownAgain.isEmpty(), qPrintable(shownAgain));
        QTest::qWait(1000);
        QCOMPARE(third->state(), QProcess::Running);

        // And it answers wake-ups in turn.
        QProcess *fourth = launch();
        QVERIFY(fourth->waitForFinished(15000));
        QCOMPARE(fourth->exitCode(), 0);
        stop(third);
    }

    // Closing the window quits (there is no system tray here), with status 0 and without a page
    // evaluating its bindings against managers already gone.
    void closingTheWindowQuitsCleanly()
    {
        auto *client = new QProcess(this);
        client->start(QStringLiteral(TALLOWMERE_EXECUTABLE), QStringList());
        QVERIFY(client->waitForStarted(10000));
        const QString shown = waitForWindow(client);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        // Every page of the sign-in screen and the settings is built by now.
        QTest::qWait(2000);
        QVERIFY(closeWindow(kTitle));
        // Whether it ends, not how fast: quitIsBounded… times that.
        QVERIFY2(client->waitForFinished(90000), "the client still runs after its window was closed");
        const QString errors = QString::fromLocal8Bit(client->readAllStandardError());
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);
        QStringList faults;
        for (const QString &line : errors.split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("TypeError")) || line.contains(QStringLiteral("ReferenceError"))
                || line.contains(QStringLiteral("Sanitizer")) || line.contains(QStringLiteral("runtime error")))
                faults.append(line);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 lines, the first: ").arg(faults.size())
                                              + faults.mid(0, 5).join(QLatin1Char('\n'))));
    }

    // A window destroyed without a close request (a window manager that crashed, xdotool's
    // windowclose) ends the client as closing it does: the single instance is free again, and the
    // next start shows a window rather than waking a process that has none.
    void losingTheWindowQuits()
    {
        QProcess *client = launch();
        QVERIFY(client->waitForStarted(10000));
        const QString shown = waitForWindow(client);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        const QStringList ids = windowIds(kTitle);
        QCOMPARE(ids.size(), 1);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowclose"), ids.first()}), 0);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(windowGoneWithin(10000));
        // Whether it ends, not how fast: a sanitized client quitting on two busy cores took over
        // 30 s, where it takes 7 s on a loaded eight-core machine.
        QVERIFY2(client->waitForFinished(90000), "the client still runs without its window");
        qInfo("the client ended %lld ms after its window was destroyed", clock.elapsed());
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);

        QProcess *next = launch();
        const QString shownAgain = waitForWindow(next);
        QVERIFY2(shownAgain.isEmpty(), qPrintable(shownAgain));
        stop(next);
    }

    // A client without an X server to show its window on ends at once, with a failure, rather
    // than running on without a window.
    void withoutADisplayEndsAtOnce()
    {
        // A display number nobody holds: no lock file, no socket.
        int number = 900;
        while (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
               || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            ++number;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(number));
        QProcess *client = launch(env);
        QVERIFY(client->waitForStarted(10000));
        QVERIFY2(client->waitForFinished(60000), "the client runs on without a display");
        QVERIFY(client->exitStatus() != QProcess::NormalExit || client->exitCode() != 0);
    }

    void quitIsBoundedWhateverTheSoundServerDoes_data()
    {
        QTest::addColumn<QString>("quit");
        QTest::addColumn<QString>("server");
        QTest::newRow("window closed, JACK server stopped") << "window closed" << "stopped";
        QTest::newRow("window closed, JACK server frozen") << "window closed" << "frozen";
        QTest::newRow("SIGTERM, JACK server frozen") << "SIGTERM" << "frozen";
        QTest::newRow("SIGHUP, JACK server stopped") << "SIGHUP" << "stopped";
    }

    // The client quits, with status 0, however its JACK server behaves at that moment: stopped
    // just before, or frozen (SIGSTOP) so that every question to it waits without end. The
    // product's own bound is 5 s from the request; the test allows far more, so that a sanitizer
    // build on a loaded machine passes, while a client that waits on the server never ends.
    void quitIsBoundedWhateverTheSoundServerDoes()
    {
        QFETCH(QString, quit);
        QFETCH(QString, server);
        JackServer jack;
        QVERIFY2(jack.start(), jack.output().constData());
        JackTestClient tester(jack.name());
        // A server just up on a loaded machine may refuse a client once.
        QTRY_VERIFY_WITH_TIMEOUT(tester.open(), 20000);

        auto *client = new QProcess(this);
        client->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("JACK_DEFAULT_SERVER"), jack.name());
        environment.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
        client->setProcessEnvironment(environment);
        client->start(QStringLiteral(TALLOWMERE_EXECUTABLE), QStringList());
        QVERIFY(client->waitForStarted(10000));
        const QString noWindow = waitForWindow(client);
        QVERIFY2(noWindow.isEmpty(), qPrintable(noWindow + QStringLiteral("; it printed:\n")
                                                 + QString::fromLocal8Bit(client->readAllStandardError().right(3000))));
        // The stream is open: the server has the client's ports.
        QTRY_VERIFY_WITH_TIMEOUT(tester.ports(QStringLiteral("^Tallowmere:")).contains(QStringLiteral("Tallowmere:outport 1")), 30000);
        tester.close();

        const pid_t jackPid = pid_t(jack.processId());
        if (server == QLatin1String("stopped"))
            jack.stop();
        else
            ::kill(jackPid, SIGSTOP);

        QElapsedTimer clock;
        clock.start();
        if (quit == QLatin1String("window closed"))
            QVERIFY(closeWindow(kTitle));
        else
            ::kill(pid_t(client->processId()), quit == QLatin1String("SIGTERM") ? SIGTERM : SIGHUP);
        const bool ended = client->waitForFinished(60000);
        const qint64 took = clock.elapsed();
        const QString errors = QString::fromLocal8Bit(client->readAllStandardError());
        if (server == QLatin1String("frozen"))
            ::kill(jackPid, SIGCONT);
        QVERIFY2(ended, qPrintable(QStringLiteral("still running after %1 ms; it printed:\n").arg(took) + errors.right(3000)));
        QStringList said;
        for (const QString &line : errors.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Tallowmere - ")) || line.contains(QLatin1String("left behind")))
                said.append(line);
        }
        qInfo("the client ended %lld ms after the request%s", took, qPrintable(said.isEmpty() ? QString() : QStringLiteral("; it said: ") + said.join(QStringLiteral("; "))));
        // A crash's exit code is the signal that ended the client.
        QVERIFY2(client->exitStatus() == QProcess::NormalExit,
                 qPrintable(QStringLiteral("ended by signal %1").arg(client->exitCode())));
        QCOMPARE(client->exitCode(), 0);
        QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")) && !errors.contains(QStringLiteral("runtime error")),
                 qPrintable(errors.right(3000)));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
