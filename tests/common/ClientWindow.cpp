/*
 * Brings up the client's main window inside this process and takes it down again. The environment
 * is copied first, so that the Controller and all that is built after it see the client's home and
 * server; the stream is wired last, once the window is active. A failed step leaves what was built
 * so far for close() to delete.
 */
#include "ClientWindow.h"

#include "AudioManager.h"
#include "Controller.h"
#include "ProbedClient.h"
#include "SettingsManager.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>

ClientWindow::~ClientWindow()
{
    close();
}

bool ClientWindow::open(ProbedClient &client, QString *why)
{
    const QProcessEnvironment env = client.environment();
    // Copies just these variables; QT_QPA_PLATFORM is left out, so this process keeps its own
    // window system.
    for (const QString &key : env.keys()) {
        if (key.startsWith(QLatin1String("XDG_")) || key.startsWith(QLatin1String("JACK_")) || key == QLatin1String("HOME")
            || key == QLatin1String("TALLOWMERE_TEST_AUDIO_DEVICE"))
            qputenv(qPrintable(key), env.value(key).toLocal8Bit());
    }
    m_controller = new Controller(QCoreApplication::instance());
    m_controller->settingsManager()->setPortForwardAuto(false);
    m_controller->settingsManager()->setAutoHide(false);
    m_view = new QQuickView;
    m_controller->setQuickView(m_view);
    // Set before the source loads, since the QML looks the name up while it is being created.
    m_view->rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setSource(QUrl(QStringLiteral("qrc:/qml/plugin.qml")));
    if (m_view->status() != QQuickView::Ready) {
        *why = QStringLiteral("the main view did not load");
        return false;
    }
    m_view->resize(1152, 720);
    m_view->show();
    if (!QTest::qWaitForWindowExposed(m_view)) {
        *why = QStringLiteral("the window was not shown");
        return false;
    }
    m_view->requestActivate();
    if (!QTest::qWaitForWindowActive(m_view)) {
        *why = QStringLiteral("the window did not become active");
        return false;
    }
    AudioManager *audio = m_controller->audioManager();
    return client.wireToStream(why, [audio] {
        return audio->inputDeviceName() == QLatin1String("system") && audio->outputDeviceName() == QLatin1String("system");
    });
}

void ClientWindow::close()
{
    // The view goes first because its QML refers to the controller. Nulling both pointers makes a
    // second close() harmless.
    delete m_view;
    m_view = nullptr;
    delete m_controller;
    m_controller = nullptr;
}
