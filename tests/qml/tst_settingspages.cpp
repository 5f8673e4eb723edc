// Qt Quick Test runner for the settings pages and the recordings browser, with the real
// controller and its managers on a JACK server of the test's own (dummy driver, 4 capture and 4
// playback ports). Built twice: the settings pages (tests/qmlpages/settings/tst_*.qml) and the
// recordings page (tests/qmlpages/recordings/tst_*.qml), kept apart from the kit tests beside
// this file, which run without a JACK server.
#include "Controller.h"
#include "SettingsTestBridge.h"

#include <QApplication>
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
        m_bridge = new SettingsTestBridge(this);
        if (!m_bridge->start())
            qFatal("the JACK server did not start");
        m_controller = new Controller(QCoreApplication::instance());
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
        engine->rootContext()->setContextProperty(QStringLiteral("testAudio"), m_bridge);
    }

    void cleanupTestCase()
    {
        delete m_controller;
        m_controller = nullptr;
        delete m_bridge;
        m_bridge = nullptr;
    }

private:
    Controller *m_controller = nullptr;
    SettingsTestBridge *m_bridge = nullptr;
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, QUICK_TEST_NAME, QUICK_TEST_SOURCE_DIR, &setup);
}

#include "tst_settingspages.moc"
