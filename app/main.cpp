#include "Controller.h"
#include "QtSingleApplication.h"
#include "QuitSignals.h"
#include "ServiceAddresses.h"
#include "SettingsManager.h"
#include "StallProbe.h"
#include "ShutdownWatchdog.h"
#include "platform/DesktopQuery.h"
#include "platform/PlatformInitializer.h"
#include "platform/WindowLossWatch.h"

#include <QAction>
#include <QMenu>
#include <QMetaObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QSystemTrayIcon>

#include <cstdio>

namespace {
const Qt::WindowFlags kFlagsOnTop = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
    | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint
    | Qt::WindowStaysOnTopHint;
const Qt::WindowFlags kFlagsNormal = kFlagsOnTop & ~Qt::WindowFlags(Qt::WindowStaysOnTopHint);
// From the end of the event loop to the end of the process, whatever the audio and video
// back-ends do (a take being saved is not counted).
constexpr int kQuitBoundMs = 3000;
}

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // The audio engine runs on JACK; the recordings page's media player plays there too, unless
    // the user chose another GStreamer sink.
    if (qEnvironmentVariableIsEmpty("QT_GSTREAMER_PLAYBIN_AUDIOSINK"))
        qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "jackaudiosink");
    QtSingleApplication app(argc, argv);
    QQuickView view;

    QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3")
        .arg(TALLOWMERE_VERSION_MAJOR).arg(TALLOWMERE_VERSION_MINOR).arg(TALLOWMERE_VERSION_PATCH));

    if (app.isRunning()) {
        app.sendMessage(QStringLiteral("Wake up"), 5000);
        return 0;
    }

    // Off unless asked for: how long the window is kept from answering, for measurements.
    if (StallProbe *probe = StallProbe::fromEnvironment(&app)) {
        QObject::connect(probe, &StallProbe::stalled, [](qint64 milliseconds) {
            fprintf(stderr, "stall probe: the window did not answer for %lld ms\n", static_cast<long long>(milliseconds));
        });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, probe, [probe] {
            fprintf(stderr, "stall probe: longest stall %lld ms\n", static_cast<long long>(probe->longestStall()));
        });
    }

    // SIGTERM, SIGINT and SIGHUP quit as closing the window does.
    QuitSignals quitSignals;

    // The service addresses (and any extra CA to trust) are fixed before any network object exists.
    ServiceAddresses::load();
    auto *controller = new Controller(&app);
    controller->setQuickView(&view);

    SettingsManager *settings = controller->settingsManager();
    // Without a tray icon a closed window could never be opened again: closing it quits.
    const bool trayAvailable = controller->systemTrayAvailable();
    app.setQuitOnLastWindowClosed(!(trayAvailable && settings->runInBackground()));
    QObject::connect(settings, &SettingsManager::runInBackgroundChanged, &app, [&app, trayAvailable](bool runInBackground) {
        app.setQuitOnLastWindowClosed(!(trayAvailable && runInBackground));
    });

    view.rootContext()->setContextProperty(QStringLiteral("controller"), controller);
    view.setSource(QUrl(QStringLiteral("qrc:/qml/plugin.qml")));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setTitle(QStringLiteral("Tallowmere %1").arg(QCoreApplication::applicationVersion()));
    QObject::connect(view.engine(), &QQmlEngine::quit, &app, &QCoreApplication::quit);

    view.setMinimumWidth(960);
    view.setMinimumHeight(640);
    view.resize(960, 640);
    view.show();

    QMetaObject::invokeMethod(controller, "editorReady", Qt::QueuedConnection);

    QObject::connect(settings, &SettingsManager::alwaysOnTopChanged, &view,
                     [&view](bool onTop) { view.setFlags(onTop ? kFlagsOnTop : kFlagsNormal); });
    if (settings->alwaysOnTop())
        view.setFlags(kFlagsOnTop);

    app.setActivationWindow(&view, true);

    // A window destroyed from outside (a window manager that crashed, a tool) never gets a close
    // request: without this the process would stay, online and holding the single instance, with
    // nothing on screen. The loss counts as a close: it quits, or with the tray keeps running and
    // the window is made anew when shown again (from the tray or by a second start's wake-up).
    WindowLossWatch windowLoss(&view);
    QObject::connect(&windowLoss, &WindowLossWatch::lost, &app, [&app, &view] {
        if (app.quitOnLastWindowClosed())
            QCoreApplication::quit();
        else
            view.destroy();
    });

    auto *openAction = new QAction(QCoreApplication::translate("QtSingleApplication", "&Open"), &view);
    QObject::connect(openAction, &QAction::triggered, &view, &QWindow::show);
    auto *quitAction = new QAction(QCoreApplication::translate("QtSingleApplication", "&Quit"), &view);
    QObject::connect(quitAction, &QAction::triggered, &app, &QCoreApplication::quit);
    QMenu menu;
    menu.addAction(openAction);
    menu.addAction(quitAction);

    const bool dark = DesktopQuery::darkAppearance();
    QSystemTrayIcon tray(QIcon(dark ? QStringLiteral(":/icons/icon-tray-dark.svg")
                                    : QStringLiteral(":/icons/icon-tray.svg")));

    int exitCode = 0;
    {
        [[maybe_unused]] PlatformInitializer platform;
        controller->initializeCrashReporter();
        tray.setContextMenu(&menu);
        tray.show();
        exitCode = app.exec();
        ShutdownWatchdog::start(kQuitBoundMs, exitCode);
        tray.hide();
    }
    // The pages go before the controller: their bindings and items refer to its managers and
    // participants, and would otherwise be evaluated against objects already deleted.
    view.setSource(QUrl());
    delete controller;
    // The watchdog keeps watching the rest: the window's, the application's and the libraries'
    // own teardown.
    return exitCode;
}
