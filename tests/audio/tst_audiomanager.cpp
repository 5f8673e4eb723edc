#include "AudioEngine.h"
#include "AudioKernel.h"
#include "AudioManager.h"
#include "JackServer.h"
#include "JackShutdownWatch.h"
#include "JackTestClient.h"
#include "Logger.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include <memory>

namespace {

QJsonObject device(const QString &name, int inputs, int outputs, QJsonArray rates = {48000},
                   bool defaultInput = false, bool defaultOutput = false, bool probed = true)
{
    return QJsonObject{{"name", name},
                       {"probed", probed},
                       {"sampleRates", rates},
                       {"inputChannels", inputs},
                       {"outputChannels", outputs},
                       {"isDefaultInput", defaultInput},
                       {"isDefaultOutput", defaultOutput},
                       {"isInput", inputs != 0},
                       {"isOutput", outputs != 0}};
}

} // namespace

// Device and channel selection. The table tests hand the manager device tables directly; the last
// tests run it against a JACK server of the test's own, through its real engine thread.
class tst_AudioManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void inputLabels_data();
    void inputLabels();
    void outputLabels_data();
    void outputLabels();
    void firstInputChannel_data();
    void firstInputChannel();
    void probingLog();
    void onlyStereoOutputsAreOffered();
    void keysAreWalkedAsText();
    void savedChoicesWin();
    void missingSavedDeviceFallsBackAndIsReplaced();
    void savedChannelOutOfRangeFallsBackToZero();
    void noUsableDeviceSelectsNothing();
    void reselectingTheSameDevice();
    void noInputLabelsMeansNoInput();
    void monitoringSetsTheEngineMode();

    void opensTheJackDevice();
    void choicesAreSavedAndReopened();
    void anotherClientLeavesTheStreamAlone();
    void tableChangingTheChoiceRestartsTheStream();
    void streamFollowsTheServer_data();
    void streamFollowsTheServer();

private:
    std::unique_ptr<AudioManager> makeManager();
    QString console() const { return m_logger->console(); }
    int linesSince(int from, const QString &line) const;

    std::unique_ptr<Logger> m_logger;
    std::unique_ptr<AudioKernel> m_kernel;
    std::unique_ptr<JackServer> m_server;
};

void tst_AudioManager::initTestCase()
{
    m_logger = std::make_unique<Logger>();
    m_kernel = std::make_unique<AudioKernel>();
    // The table tests must see only the tables they hand over: point the engine at a server
    // that does not exist until the JACK tests start one.
    qputenv("JACK_DEFAULT_SERVER", "tm-no-server");
}

void tst_AudioManager::init()
{
    QSettings().clear();
}

void tst_AudioManager::cleanupTestCase()
{
    m_server.reset();
    m_kernel.reset();
    m_logger.reset();
}

std::unique_ptr<AudioManager> tst_AudioManager::makeManager()
{
    return std::make_unique<AudioManager>(nullptr, m_kernel.get(), nullptr);
}

int tst_AudioManager::linesSince(int from, const QString &line) const
{
    return console().mid(from).split(QLatin1Char('\n')).count(line);
}

void tst_AudioManager::inputLabels_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("none") << 0 << QStringList();
    QTest::newRow("1") << 1 << QStringList{"1"};
    QTest::newRow("2") << 2 << QStringList{"1", "2", "1/2"};
    QTest::newRow("3") << 3 << QStringList{"1", "2", "3", "1/2"};
    QTest::newRow("4") << 4 << QStringList{"1", "2", "3", "4", "1/2", "3/4"};
}

void tst_AudioManager::inputLabels()
{
    QFETCH(int, channels);
    QFETCH(QStringList, labels);
    QCOMPARE(AudioManager::inputChannelLabels(channels), labels);
}

void tst_AudioManager::outputLabels_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("1") << 1 << QStringList();
    QTest::newRow("2") << 2 << QStringList{"1/2"};
    QTest::newRow("5") << 5 << QStringList{"1/2", "3/4"};
}

void tst_AudioManager::outputLabels()
{
    QFETCH(int, channels);
    QFETCH(QStringList, labels);
    QCOMPARE(AudioManager::outputChannelLabels(channels), labels);
}

void tst_AudioManager::firstInputChannel_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::newRow("3 ch, 1/2") << 3 << "1/2" << 0 << 2;
    QTest::newRow("3 ch, 3") << 3 << "3" << 2 << 1;
    QTest::newRow("12 ch, 12") << 12 << "12" << 11 << 1;
    QTest::newRow("12 ch, 11/12") << 12 << "11/12" << 10 << 2;
}

void tst_AudioManager::firstInputChannel()
{
    QFETCH(int, channels);
    QFETCH(QString, label);
    QFETCH(int, first);
    QFETCH(int, count);
    auto manager = makeManager();
    manager->devicesChanged(QJsonObject{{"0", device("Interface", channels, 2, {48000}, true, true)}});
    const int index = manager->inputDeviceChannels().indexOf(label);
    QVERIFY(index >= 0);
    manager->selectInputChannel(index);
    QCOMPARE(manager->firstInputChannel(), first);
    QCOMPARE(manager->inputChannelCount(), count);
}

void tst_AudioManager::probingLog()
{
    auto manager = makeManager();
    const int from = console().size();
    manager->devicesChanged(QJsonObject{
        {"0", device("Old", 2, 2, {44100, 96000})},
        {"1", device("Wide", 2, 2, {44100, 48000, 96000}, true, true)},
        {"2", device("Unprobed", 2, 2, {48000}, false, false, false)}});
    const QString log = console().mid(from);
    QVERIFY(log.contains("AudioManager - Probing: Old [0]\nAudioManager - Old is incompatible\n"));
    QVERIFY2(log.contains("AudioManager - Probing: Wide [1]\nAudioManager - Wide is compatible - input "
                          "channels: 2 output channels: 2 supported sample rates: 44100 / 48000 / 96000\n"),
             qPrintable(log));
    QVERIFY(log.contains("AudioManager - Unprobed is incompatible\n\n"));
    QCOMPARE(manager->inputDevices(), QStringList{"Wide"});
    QCOMPARE(manager->outputDevices(), QStringList{"Wide"});
    QCOMPARE(manager->compatibleDevices().keys(), QStringList{"1"});
}

void tst_AudioManager::onlyStereoOutputsAreOffered()
{
    auto manager = makeManager();
    manager->devicesChanged(QJsonObject{{"0", device("Mono out", 1, 1, {48000}, true, true)},
                                        {"1", device("Mic", 1, 0)}});
    QCOMPARE(manager->inputDevices(), (QStringList{"Mono out", "Mic"}));
    QCOMPARE(manager->outputDevices(), QStringList());
    // Nothing can be the output, not even as a fallback.
    QCOMPARE(manager->outputDeviceName(), QString());
    QVERIFY(manager->outputDeviceChannels().isEmpty());
    QVERIFY(console().contains("AudioManager - '' is not available, falling back to default output ''"));
}

void tst_AudioManager::keysAreWalkedAsText()
{
    auto manager = makeManager();
    QJsonObject table;
    for (int i = 0; i < 11; ++i)
        table.insert(QString::number(i), device(QStringLiteral("D%1").arg(i), 2, 2));
    manager->devicesChanged(table);
    QCOMPARE(manager->inputDevices(),
             (QStringList{"D0", "D1", "D10", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9"}));
    // No default: the first device in key order.
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("D0"));

    table.remove("0");
    manager->devicesChanged(table);
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("D1"));
    QCOMPARE(manager->firstOutputDevice().value("name").toString(), QStringLiteral("D1"));

    table.remove("1");
    manager->devicesChanged(table);
    // "10" sorts before "2".
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("D10"));
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("D10"));
}

void tst_AudioManager::savedChoicesWin()
{
    QSettings settings;
    settings.setValue("audioManager/inputDeviceName", "B");
    settings.setValue("audioManager/outputDeviceName", "B");
    settings.setValue("audioManager/inputChannel", 2);
    settings.setValue("audioManager/outputChannel", 1);

    auto manager = makeManager();
    const int from = console().size();
    manager->devicesChanged(QJsonObject{{"0", device("A", 2, 2, {48000}, true, true)},
                                        {"1", device("B", 2, 4)}});
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("B"));
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("B"));
    QCOMPARE(manager->inputDeviceChannels(), (QStringList{"1", "2", "1/2"}));
    QCOMPARE(manager->outputDeviceChannels(), (QStringList{"1/2", "3/4"}));
    QCOMPARE(manager->inputChannel(), 2);
    QCOMPARE(manager->outputChannel(), 1);
    QCOMPARE(manager->inputChannelCount(), 2);
    QCOMPARE(linesSince(from, "AudioManager - Selecting B as input device..."), 1);
    QCOMPARE(linesSince(from, "AudioManager - B set as input device"), 1);
    QCOMPARE(linesSince(from, "AudioManager - B set as output device"), 1);
}

void tst_AudioManager::missingSavedDeviceFallsBackAndIsReplaced()
{
    QSettings().setValue("audioManager/inputDeviceName", "Gone");
    auto manager = makeManager();
    QSignalSpy nameSpy(manager.get(), &AudioManager::inputDeviceNameChanged);
    const int from = console().size();
    manager->devicesChanged(QJsonObject{{"0", device("A", 2, 2)},
                                        {"1", device("Default", 1, 2, {48000}, true, true)}});
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("Default"));
    QCOMPARE(linesSince(from, "AudioManager - 'Gone' is not available, falling back to default input 'Default'"), 1);
    QCOMPARE(linesSince(from, "AudioManager - Selected input device Default"), 1);
    QCOMPARE(nameSpy.count(), 1);
    QCOMPARE(QSettings().value("audioManager/inputDeviceName").toString(), QStringLiteral("Default"));
}

void tst_AudioManager::savedChannelOutOfRangeFallsBackToZero()
{
    QSettings().setValue("audioManager/inputChannel", 5);
    auto manager = makeManager();
    const int from = console().size();
    manager->devicesChanged(QJsonObject{{"0", device("Quad", 3, 2, {48000}, true, true)}});
    QCOMPARE(manager->inputDeviceChannels().size(), 4);
    QCOMPARE(manager->inputChannel(), 0);
    QCOMPARE(linesSince(from, "AudioManager - Input channel is not available. Falling back to channel 0"), 1);
    QCOMPARE(QSettings().value("audioManager/inputChannel").toInt(), 0);

    manager->selectOutputChannel(-1);
    QCOMPARE(manager->outputChannel(), 0);
    QCOMPARE(linesSince(from, "AudioManager - Output channel is not available. Falling back to channel 0"), 1);
}

void tst_AudioManager::noUsableDeviceSelectsNothing()
{
    auto manager = makeManager();
    manager->devicesChanged(QJsonObject{{"0", device("A", 2, 2, {48000}, true, true)}});
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("A"));

    QSignalSpy spy(manager.get(), &AudioManager::inputDevicesChanged);
    manager->devicesChanged(QJsonObject{{"0", device("A", 2, 2, {44100})}});
    QCOMPARE(spy.count(), 1);
    QVERIFY(manager->inputDevices().isEmpty());
    QVERIFY(manager->outputDevices().isEmpty());
    QVERIFY(manager->inputDeviceChannels().isEmpty());
    // The names and the saved choice stay as they were.
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("A"));
    QCOMPARE(QSettings().value("audioManager/inputDeviceName").toString(), QStringLiteral("A"));
}

void tst_AudioManager::reselectingTheSameDevice()
{
    auto manager = makeManager();
    manager->devicesChanged(QJsonObject{{"0", device("A", 2, 2, {48000}, true, true)}});
    QSignalSpy channels(manager.get(), &AudioManager::inputDeviceChannelsChanged);
    const int from = console().size();
    manager->selectInputDevice("A");
    QCOMPARE(linesSince(from, "AudioManager - Selecting A as input device..."), 1);
    QCOMPARE(linesSince(from, "AudioManager - A set as input device"), 1);
    QCOMPARE(linesSince(from, "AudioManager - Selected input device A"), 0);
    QCOMPARE(channels.count(), 1);
}

void tst_AudioManager::noInputLabelsMeansNoInput()
{
    auto manager = makeManager();
    manager->devicesChanged(QJsonObject{{"0", device("Speakers", 0, 2, {48000}, false, true)}});
    QCOMPARE(manager->inputDeviceName(), QString());
    QVERIFY(manager->inputDeviceChannels().isEmpty());
    QCOMPARE(manager->inputChannelCount(), 0);
    QCOMPARE(manager->firstInputChannel(), 0);
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("Speakers"));
}

void tst_AudioManager::monitoringSetsTheEngineMode()
{
    auto manager = makeManager();
    QVERIFY(manager->engine());
    QCOMPARE(manager->engine()->mode(), int(AudioEngine::Silence));
    manager->startMonitoring(AudioEngine::Passthrough);
    QCOMPARE(manager->engine()->mode(), int(AudioEngine::Passthrough));
    manager->startMonitoring(AudioEngine::Tone);
    QCOMPARE(manager->engine()->mode(), int(AudioEngine::Tone));
    manager->stopMonitoring();
    QCOMPARE(manager->engine()->mode(), int(AudioEngine::Silence));
    manager->stopMonitoring();
    QCOMPARE(manager->engine()->mode(), int(AudioEngine::Silence));
}

void tst_AudioManager::opensTheJackDevice()
{
    m_server = std::make_unique<JackServer>();
    QVERIFY2(m_server->start(), m_server->output().constData());
    m_server->makeDefault();
    JackTestClient tester(m_server->name());
    QVERIFY(tester.open());

    const int from = console().size();
    auto manager = makeManager();
    QSignalSpy spy(manager.get(), &AudioManager::inputDevicesChanged);
    // The first scan comes 3000 ms after the engine thread starts.
    QVERIFY(spy.wait(8000));
    // The test client is a device too (its ports are a client's like any other).
    QCOMPARE(manager->inputDevices(), (QStringList{"system", "tester"}));
    QCOMPARE(manager->outputDevices(), (QStringList{"system", "tester"}));
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("system"));
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("system"));
    QCOMPARE(manager->inputDeviceChannels(), (QStringList{"1", "2", "1/2"}));
    QCOMPARE(manager->outputDeviceChannels(), QStringList{"1/2"});

    // The first table restarts the stream once, with both devices chosen: no open without an
    // output device fails first.
    QTRY_VERIFY_WITH_TIMEOUT(tester.ports("^Tallowmere:").contains("Tallowmere:outport 1"), 5000);
    QTRY_COMPARE(linesSince(from, "AudioManager - Selected output device system"), 1);
    // The restarts are queued to the engine thread in order: once a call queued after them has
    // run, the last of them has opened the stream for good.
    QVERIFY(QMetaObject::invokeMethod(manager->engine(), [] {}, Qt::BlockingQueuedConnection));
    QCOMPARE(console().mid(from).count("AudioEngine - Failed to start stream: "), 0);
    QTRY_COMPARE(tester.connections("Tallowmere:inport 0"), QStringList{"system:capture_1"});
    QCOMPARE(tester.connections("Tallowmere:outport 0"), QStringList{"system:playback_1"});

    // The output test through the manager, heard by the test client.
    QVERIFY(tester.connectPorts("Tallowmere:outport 0", "tester:in_1"));
    manager->startMonitoring(AudioEngine::Tone);
    QTRY_VERIFY(JackTestClient::peak(tester.record(0, 2400)) > 0.2f);
    manager->stopMonitoring();
    QTRY_COMPARE(JackTestClient::peak(tester.record(0, 2400)), 0.0f);

    // Destroying the manager ends the engine thread, which closes the stream.
    manager.reset();
    QVERIFY(tester.ports("^Tallowmere:").isEmpty());
}

void tst_AudioManager::choicesAreSavedAndReopened()
{
    QVERIFY(m_server && m_server->isRunning());
    JackTestClient tester(m_server->name());
    QVERIFY(tester.open());

    {
        auto manager = makeManager();
        QSignalSpy spy(manager.get(), &AudioManager::inputDevicesChanged);
        QVERIFY(spy.wait(8000));
        QTRY_VERIFY(tester.ports("^Tallowmere:").contains("Tallowmere:inport 0"));
        // Channel "2" of the input: one channel from the device's second.
        manager->selectInputChannel(manager->inputDeviceChannels().indexOf("2"));
        QTRY_VERIFY2(tester.connections("Tallowmere:inport 0") == QStringList{"system:capture_2"},
                     qPrintable(console().right(1500) + tester.ports().join(", ")));
    }
    QVERIFY(tester.ports("^Tallowmere:").isEmpty());
    QCOMPARE(QSettings().value("audioManager/inputDeviceName").toString(), QStringLiteral("system"));
    QCOMPARE(QSettings().value("audioManager/inputChannel").toInt(), 1);

    // A new start reopens the same choice.
    auto manager = makeManager();
    QSignalSpy spy(manager.get(), &AudioManager::inputDevicesChanged);
    QVERIFY(spy.wait(8000));
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("system"));
    QCOMPARE(manager->inputChannel(), 1);
    QTRY_VERIFY2_WITH_TIMEOUT(tester.connections("Tallowmere:inport 0") == QStringList{"system:capture_2"},
                              qPrintable(console().right(1500) + tester.ports().join(", ")), 5000);
    QVERIFY(!tester.ports("^Tallowmere:").contains("Tallowmere:inport 1"));
}

// Another audio application appearing brings a new device table with the user's choices in it
// unchanged: the stream goes on as it is. A restart would make new ports, losing every
// connection made to them and putting the default ones back.
void tst_AudioManager::anotherClientLeavesTheStreamAlone()
{
    QVERIFY(m_server && m_server->isRunning());
    JackTestClient tester(m_server->name());
    QVERIFY(tester.open());
    QSettings().setValue("audioManager/inputChannel", 0);
    auto manager = makeManager();
    QSignalSpy tables(manager.get(), &AudioManager::inputDevicesChanged);
    QVERIFY(tables.wait(8000));
    QTRY_VERIFY_WITH_TIMEOUT(tester.connections("Tallowmere:outport 0").contains("system:playback_1"), 5000);
    QVERIFY(QMetaObject::invokeMethod(manager->engine(), [] {}, Qt::BlockingQueuedConnection));

    // The user's own wiring: the output goes to the tester instead of the default playback port.
    QVERIFY(tester.disconnectPorts("Tallowmere:outport 0", "system:playback_1"));
    QVERIFY(tester.connectPorts("Tallowmere:outport 0", "tester:in_1"));
    tester.setSine(0.0, 0.0);
    const int from = console().size();

    JackTestClient newcomer(m_server->name(), QStringLiteral("newcomer"));
    QVERIFY(newcomer.open());
    tables.clear();
    QVERIFY(tables.wait(8000));
    QVERIFY(manager->inputDevices().contains("newcomer"));
    QVERIFY(QMetaObject::invokeMethod(manager->engine(), [] {}, Qt::BlockingQueuedConnection));
    QTest::qWait(200);
    QCOMPARE(tester.connections("Tallowmere:outport 0"), QStringList{"tester:in_1"});
    QCOMPARE(tester.connections("Tallowmere:inport 0"), QStringList{"system:capture_1"});
    QVERIFY2(!console().mid(from).contains("AudioEngine - Failed"), qPrintable(console().mid(from)));

    // A choice the user makes still restarts it.
    manager->selectInputChannel(manager->inputDeviceChannels().indexOf("2"));
    QTRY_COMPARE_WITH_TIMEOUT(tester.connections("Tallowmere:inport 0"), QStringList{"system:capture_2"}, 5000);
    manager->selectInputChannel(0);
    // The restart is over before the test's clients close: libjack cancels a closing client's
    // notification thread at any instant, also while it holds the process-wide lock that
    // announcing the engine's new client takes, and every later open of this process then hangs.
    QVERIFY(QMetaObject::invokeMethod(manager->engine(), [] {}, Qt::BlockingQueuedConnection));
}

// A device table that takes the chosen output away while the stream runs leads to another
// choice, and that must restart the stream: leaving a running stream alone is only right when the
// choice did not change.
void tst_AudioManager::tableChangingTheChoiceRestartsTheStream()
{
    QVERIFY(m_server && m_server->isRunning());
    JackTestClient tester(m_server->name());
    QVERIFY(tester.open());
    JackTestClient speakers(m_server->name(), QStringLiteral("speakers"));
    QVERIFY(speakers.open());
    QSettings().setValue("audioManager/outputDeviceName", "speakers");
    auto manager = makeManager();
    QSignalSpy tables(manager.get(), &AudioManager::outputDevicesChanged);
    QVERIFY(tables.wait(8000));
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("speakers"));
    QTRY_COMPARE_WITH_TIMEOUT(tester.connections("Tallowmere:outport 0"), QStringList{"speakers:in_1"}, 5000);
    // A server on a loaded machine dropped the stream's client once right here; the engine then
    // opens it again by itself.
    QTRY_VERIFY_WITH_TIMEOUT(manager->engine()->streamRunning(), 15000);

    // The chosen output leaves: the next table falls back to the first output, and the stream
    // plays there.
    speakers.close();
    tables.clear();
    QVERIFY(tables.wait(8000));
    QCOMPARE(manager->outputDeviceName(), QStringLiteral("system"));
    QTRY_VERIFY2_WITH_TIMEOUT(tester.connections("Tallowmere:outport 0") == QStringList{"system:playback_1"},
                              qPrintable(tester.connections("Tallowmere:outport 0").join(", ") + "\n"
                                         + console().right(1500)),
                              5000);
}

void tst_AudioManager::streamFollowsTheServer_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("server stopped (SIGTERM)") << int(SIGTERM);
    QTest::newRow("server killed (SIGKILL)") << int(SIGKILL);
}

// The JACK server going away takes the stream and every device with it; the same server started
// again brings the devices back and the stream reopens on the chosen ones by itself.
void tst_AudioManager::streamFollowsTheServer()
{
    QFETCH(int, signalNumber);
    QVERIFY2(m_server && m_server->isRunning(), m_server ? m_server->output().right(2000).constData() : "no server");
    const QString name = m_server->name();
    QSettings().setValue("audioManager/inputChannel", 1);
    auto manager = makeManager();
    {
        QSignalSpy tables(manager.get(), &AudioManager::inputDevicesChanged);
        JackTestClient tester(name);
        // The server the last row started again may refuse a client for a moment (libjack:
        // "server error"), and the last row's test client may not have left it yet.
        QTRY_VERIFY2_WITH_TIMEOUT(tester.open(), qPrintable(tester.openError()), 20000);
        QVERIFY(!tables.isEmpty() || tables.wait(8000));
        QTRY_COMPARE_WITH_TIMEOUT(tester.connections("Tallowmere:inport 0"), QStringList{"system:capture_2"}, 5000);
        QVERIFY(manager->engine()->streamRunning());
    }

    const unsigned int streamLosses = JackShutdownWatch::streamClientLosses();
    m_server->signal(signalNumber);
    QVERIFY(!m_server->isRunning());
    // The stream's client reported its loss to us, not to the audio library (whose own handling
    // closes the client from inside libjack's callback, which can end the process or hang it).
    QTRY_VERIFY_WITH_TIMEOUT(JackShutdownWatch::streamClientLosses() > streamLosses, 15000);
    QElapsedTimer clock;
    clock.start();
    // Whether the table empties, not how fast: it takes a scan or two (3 s each) here, but a
    // killed server on a loaded machine took 12 s and once 70 s, likely libjack waiting out the
    // server's client time-out (10 s on the test servers) on questions to a server that is gone.
    QTRY_VERIFY2_WITH_TIMEOUT(manager->inputDevices().isEmpty() && manager->outputDevices().isEmpty(),
                              qPrintable(manager->inputDevices().join(", ") + "\n" + console().right(1500)), 120000);
    QVERIFY(manager->inputDeviceChannels().isEmpty());
    QVERIFY(!manager->engine()->streamRunning());
    qInfo("the devices were gone %lld ms after the server", clock.elapsed());
    // The choice is kept for the server's return.
    QCOMPARE(manager->inputDeviceName(), QStringLiteral("system"));

    QVERIFY2(m_server->startAgain(), m_server->output().constData());
    QCOMPARE(m_server->name(), name);
    clock.restart();
    JackTestClient tester(name);
    QTRY_VERIFY2_WITH_TIMEOUT(tester.open(), qPrintable(tester.openError()), 20000);
    // Whether the stream comes back, not how fast: it takes a scan or two here, but in a loaded
    // fresh-clone run it came back after 30 s, libjack likely waiting out the new server's client
    // time-out on a question, as on the way down.
    QTRY_VERIFY2_WITH_TIMEOUT(tester.connections("Tallowmere:inport 0") == QStringList{"system:capture_2"},
                              qPrintable(tester.ports().join(", ") + "\n" + console().right(2000)), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(tester.connections("Tallowmere:outport 0"), QStringList{"system:playback_1"}, 5000);
    QVERIFY(manager->engine()->streamRunning());
    QCOMPARE(manager->inputDevices(), (QStringList{"system", "tester"}));
    qInfo("the stream was back %lld ms after the server", clock.elapsed());

    // And it plays: the output test is heard.
    QVERIFY(tester.connectPorts("Tallowmere:outport 0", "tester:in_1"));
    manager->startMonitoring(AudioEngine::Tone);
    QTRY_VERIFY(JackTestClient::peak(tester.record(0, 2400)) > 0.2f);
    manager->stopMonitoring();
}

QTEST_MAIN(tst_AudioManager)
#include "tst_audiomanager.moc"
