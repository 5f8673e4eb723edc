// Qt Quick Test runner for the pages and the UI kit. The pages run with the real controller and
// its managers, talking to the local stand-in service; the test files are tst_*.qml beside this.
#include "Controller.h"
#include "QmlTestBridge.h"
#include "StandInService.h"

#include <QApplication>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        if (!m_service.start())
            qFatal("the stand-in service did not start");
        m_service.configureClient();
        m_controller = new Controller(QCoreApplication::instance());
        m_bridge = new QmlTestBridge(&m_service, this);
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
        engine->rootContext()->setContextProperty(QStringLiteral("testService"), m_bridge);
        // Pages photographed by the tests, for a look by eye.
        const QString screenshots = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");
        QDir().mkpath(screenshots);
        engine->rootContext()->setContextProperty(QStringLiteral("screenshotFolder"), screenshots);
    }

    void cleanupTestCase()
    {
        delete m_controller;
        m_controller = nullptr;
        m_service.stop();
    }

private:
    StandInService m_service;
    Controller *m_controller = nullptr;
    QmlTestBridge *m_bridge = nullptr;
};

// The application object is made here, before the runner would make a GUI-only one: the main
// window of the product runs under a widgets application (tray icon, file dialogs), and so do
// these tests.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "qml", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "tst_qml.moc"
