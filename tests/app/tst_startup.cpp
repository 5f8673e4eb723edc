// Launches the real client under the test X server, as a user would, and checks the
// single-instance behaviour end to end.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <cstdlib>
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
        xcb_send_event(connection, 0, found, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        xcb_flush(connection);
    }
    xcb_disconnect(connection);
    return found != XCB_WINDOW_NONE;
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

    // Closing the window quits (there is no system tray here), with status 0 and without a page
    // evaluating its bindings against managers already gone.
    void closingTheWindowQuitsCleanly()
    {
        auto *client = new QProcess(this);
        client->start(QStringLiteral(TALLOWMERE_EXECUTABLE), QStringList());
        QVERIFY(client->waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(windowGeometry(kTitle), QStringLiteral("960x640"), 30000);
        // Every page of the sign-in screen and the settings is built by now.
        QTest::qWait(2000);
        QVERIFY(closeWindow(kTitle));
        QVERIFY(client->waitForFinished(30000));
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
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
