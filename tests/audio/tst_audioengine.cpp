#include "AudioEngine.h"
#include "AudioKernel.h"
#include "JackServer.h"
#include "JackTestClient.h"
#include "Logger.h"
#include "SessionManager.h"
#include "VolumeMeterItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A real server refuses a client only when it is too busy to answer in time, which a test cannot
// bring about on purpose: the refusals are played here by answering the engine's questions the
// way the library does then (no devices; a description with no name that was never probed).
// Every other question goes to the real server.
class RefusingEngine : public AudioEngine
{
public:
    using AudioEngine::AudioEngine;
    mutable int refusedCounts = 0;
    mutable int refusedDescriptions = 0;
    // Descriptions of a device that left the server between the scan's count and its question:
    // the real library is asked about a device past the end.
    mutable int vanishedDescriptions = 0;

protected:
    unsigned int libraryDeviceCount() const override
    {
        if (refusedCounts > 0) {
            --refusedCounts;
            return 0;
        }
        return AudioEngine::libraryDeviceCount();
    }

    RtAudio::DeviceInfo libraryDeviceInfo(unsigned int index) const override
    {
        if (refusedDescriptions > 0) {
            --refusedDescriptions;
            return RtAudio::DeviceInfo();
        }
        if (vanishedDescriptions > 0) {
            --vanishedDescriptions;
            return AudioEngine::libraryDeviceInfo(index + 1000);
        }
        return AudioEngine::libraryDeviceInfo(index);
    }
};

} // namespace

// The engine against a real JACK server (dummy driver, 48000 Hz, 128 frames) of this test's own.
class tst_AudioEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void deviceName_data();
    void deviceName();
    void ownClient_data();
    void ownClient();

    void deviceTable();
    void namedStreamIsLeftOutOfTheTable();
    void unansweredScanKeepsTheTable_data();
    void unansweredScanKeepsTheTable();
    void deviceVanishingDuringTheScanLeavesTheStreamPlaying();
    void scansOpenNoClientBesideTheStream();
    void openTheServerLeftUnansweredIsMadeAtTheNextScan_data();
    void openTheServerLeftUnansweredIsMadeAtTheNextScan();
    void outputOnlyStream();
    void toneIs440HzAtAQuarterOfFullScale();
    void silenceModeIsSilent();
    void passthroughMetersTheInputAndPlaysNothing();
    void activeSessionStreamsWhateverTheMode();
    void unknownDeviceLogsTheFailure();
    void stopWithoutStreamDoesNothing();
    void modeSetterAnnounces();

private:
    QString console() const { return m_logger->console(); }
    void openStream(int inputChannels);

    std::unique_ptr<Logger> m_logger;
    std::unique_ptr<JackServer> m_server;
    std::unique_ptr<JackTestClient> m_tester;
    std::unique_ptr<AudioKernel> m_kernel;
    std::unique_ptr<AudioEngine> m_engine;
};

void tst_AudioEngine::initTestCase()
{
    m_logger = std::make_unique<Logger>();
    m_server = std::make_unique<JackServer>();
    QVERIFY2(m_server->start(), m_server->output().constData());
    m_server->makeDefault();
    m_tester = std::make_unique<JackTestClient>(m_server->name());
    QVERIFY(m_tester->open());

    m_kernel = std::make_unique<AudioKernel>();
    m_kernel->setSampleRate(48000);
    m_engine = std::make_unique<AudioEngine>(nullptr, 48000, 128);
    m_engine->setAudioKernel(m_kernel.get());
    // The tests scan when they mean to.
    m_engine->setScanInterval(0);
    m_engine->start();
}

void tst_AudioEngine::cleanupTestCase()
{
    m_engine.reset();
    m_kernel.reset();
    m_tester.reset();
    m_server.reset();
    m_logger.reset();
}

void tst_AudioEngine::cleanup()
{
    if (m_engine)
        m_engine->stopStream();
    if (m_engine)
        m_engine->setMode(AudioEngine::Silence);
    if (m_tester)
        m_tester->setSine(0.0, 0.0f);
}

void tst_AudioEngine::deviceName_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no colon") << "system" << "system";
    QTest::newRow("two colons") << "hw:Interface:0" << "Interface";
    QTest::newRow("blank after colon stays") << "Card: USB Audio" << " USB Audio";
    QTest::newRow("trailing colon") << "card:" << "";
    QTest::newRow("utf-8") << QString::fromUtf8("x:Gerät:1") << QString::fromUtf8("Gerät");
}

void tst_AudioEngine::deviceName()
{
    QFETCH(QString, library);
    QFETCH(QString, expected);
    QCOMPARE(AudioEngine::deviceName(library.toStdString()), expected);
}

void tst_AudioEngine::ownClient_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("own");
    QTest::newRow("stream name") << "Tallowmere" << true;
    QTest::newRow("renamed by the server") << "Tallowmere-01" << true;
    QTest::newRow("system") << "system" << false;
    QTest::newRow("other client with the prefix") << "TallowmereX" << false;
}

void tst_AudioEngine::ownClient()
{
    QFETCH(QString, name);
    QFETCH(bool, own);
    QCOMPARE(AudioEngine::isOwnClient(name), own);
}

void tst_AudioEngine::deviceTable()
{
    AudioEngine engine(nullptr, 48000, 128);
    engine.setScanInterval(0);
    engine.start();
    QSignalSpy spy(&engine, &AudioEngine::devicesChanged);
    engine.probe();
    QVERIFY2(spy.count() == 1, qPrintable(QStringLiteral("jackd running: %1\n").arg(m_server->isRunning())
                                          + QString::fromLocal8Bit(m_server->output())));

    const QJsonObject table = spy.at(0).at(0).toJsonObject();
    QVERIFY2(table.contains("0"), QJsonDocument(table).toJson().constData());
    const QJsonObject system = table.value("0").toObject();
    QCOMPARE(system.value("name").toString(), QStringLiteral("system"));
    QCOMPARE(system.value("probed").toBool(), true);
    QCOMPARE(system.value("inputChannels").toInt(), 2);
    QCOMPARE(system.value("outputChannels").toInt(), 2);
    QCOMPARE(system.value("sampleRates").toArray(), QJsonArray({48000}));
    QCOMPARE(system.value("isDefaultInput").toBool(), true);
    QCOMPARE(system.value("isDefaultOutput").toBool(), true);
    QCOMPARE(system.value("isInput").toBool(), true);
    QCOMPARE(system.value("isOutput").toBool(), true);
    QCOMPARE(engine.indexOfDeviceWithName("system"), 0);
    QCOMPARE(engine.indexOfDeviceWithName("nothing"), -1);

    // The same devices again: nothing to announce.
    engine.probe();
    QCOMPARE(spy.count(), 1);
}

void tst_AudioEngine::openStream(int inputChannels)
{
    m_engine->startStream("system", 0, inputChannels, "system", 0, 2);
    QVERIFY2(m_engine->isStreamOpen(),
             qPrintable(console().right(600) + QStringLiteral("\njackd running: %1\n").arg(m_server->isRunning())
                        + QString::fromLocal8Bit(m_server->output())));
}

void tst_AudioEngine::namedStreamIsLeftOutOfTheTable()
{
    m_engine->probe();
    const QJsonObject before = m_engine->devices();
    QSignalSpy spy(m_engine.get(), &AudioEngine::devicesChanged);

    openStream(1);
    QCOMPARE(m_engine->bufferSize(), 128u);
    const QStringList own = m_tester->ports("^Tallowmere:");
    QVERIFY2(own.contains("Tallowmere:outport 0") && own.contains("Tallowmere:outport 1")
                 && own.contains("Tallowmere:inport 0"),
             qPrintable(own.join(", ")));

    // Our own client is on the server now, but not in the table: the table is unchanged.
    m_engine->probe();
    QVERIFY2(spy.count() == 0, QJsonDocument(before).toJson() + QJsonDocument(m_engine->devices()).toJson());
    QCOMPARE(m_engine->devices(), before);
    for (const QJsonValue &device : m_engine->devices())
        QVERIFY(!device.toObject().value("name").toString().startsWith("Tallowmere"));

    // Another client appearing is a change; its ports come after ours.
    JackTestClient other(m_server->name(), "other");
    QVERIFY(other.open());
    m_engine->probe();
    QCOMPARE(spy.count(), 1);
    const QJsonObject withOther = m_engine->devices();
    QCOMPARE(withOther.size(), before.size() + 1);

    // Our stream closing is not a change: the devices behind it keep their keys (else every open
    // and close of the stream would announce a new table, and each table restarts the stream).
    m_engine->stopStream();
    QVERIFY(m_tester->ports("^Tallowmere:").isEmpty());
    m_engine->probe();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(m_engine->devices(), withOther);

    other.close();
    m_engine->probe();
    QCOMPARE(spy.count(), 2);
}

void tst_AudioEngine::unansweredScanKeepsTheTable_data()
{
    QTest::addColumn<int>("refusedCounts");
    QTest::addColumn<int>("refusedDescriptions");
    QTest::newRow("one refused description is asked again") << 0 << 1;
    QTest::newRow("a description the server never answers") << 0 << 1000;
    QTest::newRow("a count the server never answers") << 1000 << 0;
}

void tst_AudioEngine::unansweredScanKeepsTheTable()
{
    QFETCH(int, refusedCounts);
    QFETCH(int, refusedDescriptions);
    RefusingEngine engine(nullptr, 48000, 128);
    engine.setScanInterval(0);
    engine.start();
    engine.probe();
    const QJsonObject table = engine.devices();
    QVERIFY(table.contains("0"));
    engine.startStream("system", 0, 1, "system", 0, 2);
    QVERIFY(engine.isStreamOpen());
    QSignalSpy spy(&engine, &AudioEngine::devicesChanged);

    // A busy server is no reason to take the user's device away (and restart the stream when it
    // comes back): the table stands.
    engine.refusedCounts = refusedCounts;
    engine.refusedDescriptions = refusedDescriptions;
    engine.probe();
    QCOMPARE(spy.count(), 0);
    QCOMPARE(engine.devices(), table);

    // Once the server answers again the scan goes on as before.
    engine.refusedCounts = engine.refusedDescriptions = 0;
    JackTestClient other(m_server->name(), "other");
    QVERIFY(other.open());
    engine.probe();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(engine.devices().size(), table.size() + 1);
    engine.stopStream();
}

// Opening a client of the server while the stream's client is live can deadlock inside libjack
// (the opener holds the library's lock while the server waits on the stream client's notification
// thread, which needs it): the stream then stops and the client hangs at quit. Scans, which run
// every 3 s through a whole session, open no client beside the stream and still see the devices.
void tst_AudioEngine::scansOpenNoClientBesideTheStream()
{
    m_engine->probe();
    openStream(2);
    QTest::qWait(500);
    const int joined = m_tester->clientsJoined();
    QSignalSpy changed(m_engine.get(), &AudioEngine::devicesChanged);
    for (int scan = 0; scan < 5; ++scan)
        m_engine->probe();
    // Registrations reach the tester on its own notification thread.
    QTest::qWait(500);
    QCOMPARE(m_tester->clientsJoined() - joined, 0);
    QVERIFY(m_engine->isStreamOpen());
    QCOMPARE(changed.count(), 0);
    const QStringList names = [this] {
        QStringList list;
        for (const QJsonValue &device : m_engine->devices())
            list.append(device.toObject().value(QStringLiteral("name")).toString());
        return list;
    }();
    QVERIFY2(names.contains(QStringLiteral("system")) && names.contains(m_tester->name()),
             qPrintable(names.join(QLatin1Char(','))));
}

void tst_AudioEngine::deviceVanishingDuringTheScanLeavesTheStreamPlaying()
{
    RefusingEngine engine(nullptr, 48000, 128);
    engine.setAudioKernel(m_kernel.get());
    engine.setScanInterval(0);
    engine.start();
    engine.probe();
    engine.startStream("system", 0, 1, "system", 0, 2);
    QVERIFY(engine.isStreamOpen());
    engine.setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    QVERIFY(JackTestClient::peak(m_tester->record(0, 4800)) > 0.2f);

    // The library treats a question about a device that is gone as the caller's mistake, and
    // with a stream open it answers a mistake by stopping that stream: a scan must not be able
    // to stop the user's sound (on a busy server devices come and go between two questions).
    engine.vanishedDescriptions = 1;
    engine.probe();
    QVERIFY(engine.isStreamOpen());
    QVERIFY(!m_tester->record(0, 2048).isEmpty());
    const float peak = JackTestClient::peak(m_tester->record(0, 4800));
    QVERIFY2(peak > 0.2f, qPrintable(QString::number(peak)));
    engine.stopStream();
}

void tst_AudioEngine::openTheServerLeftUnansweredIsMadeAtTheNextScan_data()
{
    QTest::addColumn<int>("refusedCounts");
    QTest::addColumn<int>("refusedDescriptions");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("reopened");
    QTest::newRow("descriptions unanswered") << 0 << 1000 << "system" << true;
    QTest::newRow("count unanswered") << 1000 << 0 << "system" << true;
    // A device that is not there fails for good: no new attempt every scan.
    QTest::newRow("missing device") << 0 << 0 << "nothing" << false;
}

void tst_AudioEngine::openTheServerLeftUnansweredIsMadeAtTheNextScan()
{
    QFETCH(int, refusedCounts);
    QFETCH(int, refusedDescriptions);
    QFETCH(QString, device);
    QFETCH(bool, reopened);
    RefusingEngine engine(nullptr, 48000, 128);
    engine.setScanInterval(0);
    engine.start();
    engine.probe();

    engine.refusedCounts = refusedCounts;
    engine.refusedDescriptions = refusedDescriptions;
    engine.startStream(device, 0, 1, device, 0, 2);
    QVERIFY(!engine.isStreamOpen());
    QVERIFY(console().endsWith(QStringLiteral("AudioEngine - Failed to start stream: RtApi::openStream: output device parameter value is invalid.\n")));

    engine.refusedCounts = engine.refusedDescriptions = 0;
    engine.probe();
    QCOMPARE(engine.isStreamOpen(), reopened);
    if (reopened)
        QVERIFY(m_tester->ports("^Tallowmere:").contains("Tallowmere:inport 0"));
    engine.stopStream();
    // Once closed by a newer request, it stays closed.
    engine.probe();
    QVERIFY(!engine.isStreamOpen());
}

void tst_AudioEngine::outputOnlyStream()
{
    openStream(0);
    QCOMPARE(m_engine->inputChannelCount(), 0);
    const QStringList own = m_tester->ports("^Tallowmere:");
    QVERIFY(own.contains("Tallowmere:outport 0"));
    QVERIFY2(!own.contains("Tallowmere:inport 0"), qPrintable(own.join(", ")));

    m_engine->setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    const QVector<float> recorded = m_tester->record(0, 4800);
    QCOMPARE(recorded.size(), 4800);
    QVERIFY(JackTestClient::peak(recorded) > 0.2f);
}

void tst_AudioEngine::toneIs440HzAtAQuarterOfFullScale()
{
    openStream(1);
    m_engine->setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 1", "tester:in_2"));
    // Let the connections settle, then take half a second.
    QVERIFY(!m_tester->record(0, 2048).isEmpty());
    const QVector<float> left = m_tester->record(0, 24000);
    const QVector<float> right = m_tester->record(1, 24000);
    QCOMPARE(left.size(), 24000);

    const double frequency = JackTestClient::frequency(left, 48000);
    QVERIFY2(qAbs(frequency - 440.0) < 1.0, qPrintable(QString::number(frequency)));
    // 8191 of 32767: a quarter of full scale.
    const float peak = JackTestClient::peak(left);
    QVERIFY2(qAbs(peak - 0.25f) < 0.01f, qPrintable(QString::number(peak)));
    QVERIFY(qAbs(JackTestClient::peak(right) - 0.25f) < 0.01f);
}

void tst_AudioEngine::silenceModeIsSilent()
{
    openStream(1);
    m_engine->setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    QVERIFY(JackTestClient::peak(m_tester->record(0, 4800)) > 0.2f);

    m_engine->setMode(AudioEngine::Silence);
    QTest::qWait(50);
    const QVector<float> recorded = m_tester->record(0, 9600);
    QCOMPARE(recorded.size(), 9600);
    QCOMPARE(JackTestClient::peak(recorded), 0.0f);
}

void tst_AudioEngine::passthroughMetersTheInputAndPlaysNothing()
{
    openStream(1);
    VolumeMeterItem meter;
    m_kernel->setDialogVolumeMeter(&meter);

    // First a tone, so that a driver buffer holding the last tone block would show up below.
    m_engine->setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    QVERIFY(JackTestClient::peak(m_tester->record(0, 4800)) > 0.2f);

    m_tester->setSine(1000.0, 0.5f);
    QVERIFY(m_tester->connectPorts("tester:out_1", "Tallowmere:inport 0"));
    m_engine->setMode(AudioEngine::Passthrough);
    QTest::qWait(50);

    // The input is metered...
    QTRY_VERIFY2(meter.leftLevel() > 0.3f, qPrintable(QString::number(meter.leftLevel())));
    QCOMPARE(meter.channelCount(), 1);
    // ...and not heard: the output is silent.
    const QVector<float> recorded = m_tester->record(0, 9600);
    QCOMPARE(recorded.size(), 9600);
    QCOMPARE(JackTestClient::peak(recorded), 0.0f);

    m_engine->setMode(AudioEngine::Silence);
    m_kernel->setDialogVolumeMeter(nullptr);
}

void tst_AudioEngine::activeSessionStreamsWhateverTheMode()
{
    SessionManager sessions;
    m_engine->setSessionManager(&sessions);
    openStream(1);
    m_engine->setMode(AudioEngine::Tone);
    QVERIFY(m_tester->connectPorts("Tallowmere:outport 0", "tester:in_1"));
    QTRY_VERIFY(JackTestClient::peak(m_tester->record(0, 2400)) > 0.2f);

    // During a session the block takes the streaming path: no mix has arrived, so it is silent.
    sessions.setActiveSession(true);
    QCOMPARE(m_engine->mode(), int(AudioEngine::Streaming));
    QTest::qWait(50);
    const QVector<float> recorded = m_tester->record(0, 4800);
    QCOMPARE(recorded.size(), 4800);
    QCOMPARE(JackTestClient::peak(recorded), 0.0f);

    sessions.setActiveSession(false);
    QCOMPARE(m_engine->mode(), int(AudioEngine::Tone));
    QTRY_VERIFY(JackTestClient::peak(m_tester->record(0, 2400)) > 0.2f);
    m_engine->stopStream();
    m_engine->setSessionManager(nullptr);
}

void tst_AudioEngine::unknownDeviceLogsTheFailure()
{
    m_engine->startStream("system", 0, 1, "no such device", 0, 2);
    QVERIFY(!m_engine->isStreamOpen());
    QVERIFY2(console().contains("AudioEngine - Failed to start stream: "), qPrintable(console()));
}

void tst_AudioEngine::stopWithoutStreamDoesNothing()
{
    const QString before = console();
    m_engine->stopStream();
    m_engine->stopStream();
    QVERIFY(!m_engine->isStreamOpen());
    QCOMPARE(console(), before);
}

void tst_AudioEngine::modeSetterAnnounces()
{
    AudioEngine engine(nullptr, 48000, 128);
    QCOMPARE(engine.mode(), int(AudioEngine::Silence));
    QSignalSpy spy(&engine, &AudioEngine::modeChanged);
    engine.setMode(AudioEngine::Tone);
    engine.setMode(AudioEngine::Tone);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(engine.mode(), int(AudioEngine::Tone));
}

QTEST_MAIN(tst_AudioEngine)
#include "tst_audioengine.moc"
