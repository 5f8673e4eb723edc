/*
 * Checks that SettingsManager keeps its properties in QSettings, announces changes and refuses
 * unusable port texts. Each test builds a manager on an emptied store, then compares what the
 * object returns with what it signalled or what a second manager reads back. Most settings share
 * one table-driven test that goes through QObject's property system, so a single body serves
 * numbers, flags and strings. Port texts and reading from another thread have tests of their own.
 */
#include "SettingsManager.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

class TestSettingsManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A default-constructed QSettings finds its store through these two names, so they must be
        // set before init() first runs.
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    }

    void init()
    {
        // Qt Test calls this before every data row as well, so a value written by one row cannot
        // pass for the default in the next.
        QSettings().clear();
    }

    void table_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("fallback");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("signal");
        // False for signals without arguments: their spy record is an empty list, and table() must
        // not index into it.
        QTest::addColumn<bool>("signalCarriesValue");

        // Every row's value differs from its fallback, here 0.5 against 0.8, so a setter that does
        // nothing fails the comparison.
        QTest::newRow("notificationsVolume") << QByteArray("notificationsVolume") << QVariant(0.8f) << QVariant(0.5f)
                                             << QByteArray(SIGNAL(notificationsVolumeChanged())) << false;
        QTest::newRow("videoQuality") << QByteArray("videoQuality") << QVariant(0) << QVariant(2)
                                      << QByteArray(SIGNAL(videoQualityChanged(int))) << true;
        QTest::newRow("hardwareVideoEncoding") << QByteArray("hardwareVideoEncoding") << QVariant(true) << QVariant(false)
                                               << QByteArray(SIGNAL(hardwareVideoEncodingChanged(bool))) << true;
        QTest::newRow("alwaysOnTop") << QByteArray("alwaysOnTop") << QVariant(false) << QVariant(true)
                                     << QByteArray(SIGNAL(alwaysOnTopChanged(bool))) << true;
        QTest::newRow("autoHide") << QByteArray("autoHide") << QVariant(true) << QVariant(false)
                                  << QByteArray(SIGNAL(autoHideChanged(bool))) << true;
        QTest::newRow("runInBackground") << QByteArray("runInBackground") << QVariant(true) << QVariant(false)
                                         << QByteArray(SIGNAL(runInBackgroundChanged(bool))) << true;
        QTest::newRow("ringtone") << QByteArray("ringtone") << QVariant(QStringLiteral("qrc:/sounds/call-sound-2.wav"))
                                  << QVariant(QStringLiteral("qrc:/sounds/call-sound-4.wav"))
                                  << QByteArray(SIGNAL(ringtoneChanged())) << false;
        QTest::newRow("notificateUserPresence") << QByteArray("notificateUserPresence") << QVariant(true) << QVariant(false)
                                                << QByteArray(SIGNAL(notificateUserPresenceChanged(bool))) << true;
        QTest::newRow("notificateSessionInvitation") << QByteArray("notificateSessionInvitation") << QVariant(true)
                                                     << QVariant(false)
                                                     << QByteArray(SIGNAL(notificateSessionInvitationChanged(bool))) << true;
        QTest::newRow("portForwardAuto") << QByteArray("portForwardAuto") << QVariant(true) << QVariant(false)
                                         << QByteArray(SIGNAL(portForwardAutoChanged(bool))) << true;
        // 51000 stays clear of the other default ports, 50001 and 50002, since a port already used
        // by another field can be refused.
        QTest::newRow("portForwardAudio") << QByteArray("portForwardAudio") << QVariant(QStringLiteral("50000"))
                                          << QVariant(QStringLiteral("51000"))
                                          << QByteArray(SIGNAL(portForwardAudioChanged(QString))) << true;
        QTest::newRow("portForwardVideo") << QByteArray("portForwardVideo") << QVariant(QStringLiteral("50001"))
                                          << QVariant(QStringLiteral("51001"))
                                          << QByteArray(SIGNAL(portForwardVideoChanged(QString))) << true;
        // 65535 is the highest possible port, so this row also checks that the upper limit itself
        // is accepted.
        QTest::newRow("portForwardControl") << QByteArray("portForwardControl") << QVariant(QStringLiteral("50002"))
                                            << QVariant(QStringLiteral("65535")) << QByteArray(SIGNAL(portForwardControlChanged(QString)))
                                            << true;
    }

    void table()
    {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, fallback);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, signal);
        QFETCH(bool, signalCarriesValue);
        // The key is the group plus the property name, for example "settingsManager/autoHide", so
        // renaming a property without its key fails here.
        const QString key = QStringLiteral("settingsManager/") + QString::fromLatin1(property);

        {
            SettingsManager settings;
            // Fresh account: defaults, and nothing written by reading.
            QCOMPARE(settings.property(property), fallback);
            QVERIFY(!QSettings().contains(key));

            // The string form of QSignalSpy needs the code that SIGNAL() puts in front of the
            // signature, so rows must use that macro.
            QSignalSpy spy(&settings, signal.constData());
            // For a name that is not a declared property, setProperty() makes a dynamic one and
            // returns false, so this also catches a misspelt row.
            QVERIFY(settings.setProperty(property, value));
            QCOMPARE(spy.count(), 1);
            if (signalCarriesValue)
                QCOMPARE(spy.at(0).at(0), value);
            QCOMPARE(settings.property(property), value);
            QVERIFY(QSettings().contains(key));

            // Writing the stored value again still announces it.
            QVERIFY(settings.setProperty(property, value));
            QCOMPARE(spy.count(), 2);
        }
        // Survives a restart: a new object on the same store reads it back.
        SettingsManager restarted;
        QCOMPARE(restarted.property(property), value);
    }

    void storedTextsAreReturnedAsStored_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty") << QString();
        QTest::newRow("above the port range") << QStringLiteral("70000");
        QTest::newRow("not a number") << QStringLiteral("abc");
    }

    void storedTextsAreReturnedAsStored()
    {
        QFETCH(QString, stored);
        // Goes straight into the store, past the setter and its checks, and before the manager
        // exists. Reading must not validate: "70000" comes back as it is, not as the default
        // 50000.
        QSettings().setValue(QStringLiteral("settingsManager/portForwardAudio"), stored);
        SettingsManager settings;
        QCOMPARE(settings.portForwardAudio(), stored);
    }

    // What a port field passes through while the user types: none of it may become a port.
    void portTextsThatAreNoPortKeepThePreviousValue_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray("portForwardVideo") << QString();
        QTest::newRow("zero") << QByteArray("portForwardVideo") << QStringLiteral("0");
        QTest::newRow("above the range") << QByteArray("portForwardVideo") << QStringLiteral("70000");
        QTest::newRow("letters") << QByteArray("portForwardControl") << QStringLiteral("abc");
        // Plain parsing such as QString::toInt() accepts a leading plus sign or space, so these
        // two rows need a stricter check than that.
        QTest::newRow("signed") << QByteArray("portForwardControl") << QStringLiteral("+5000");
        QTest::newRow("spaces") << QByteArray("portForwardAudio") << QStringLiteral(" 5000");
        // 50000 is a valid port in itself. It is refused only because the audio port holds it by
        // default, which the cleared store guarantees.
        QTest::newRow("same as the audio port") << QByteArray("portForwardVideo") << QStringLiteral("50000");
        QTest::newRow("same as the video port") << QByteArray("portForwardControl") << QStringLiteral("50001");
    }

    void portTextsThatAreNoPortKeepThePreviousValue()
    {
        QFETCH(QByteArray, property);
        QFETCH(QString, text);
        SettingsManager settings;
        const QString before = settings.property(property).toString();
        // SIGNAL() marks a signal's signature with a leading "2"; the name comes from the row here.
        QSignalSpy changes(&settings, QByteArray("2" + property + "Changed(QString)").constData());
        // True here means only that the property exists and its setter was called. Whether the
        // text was taken shows in the checks that follow.
        QVERIFY(settings.setProperty(property, text));
        QCOMPARE(settings.property(property).toString(), before);
        QCOMPARE(changes.count(), 0);
        // A new manager reads the store afresh, so a refused text that was saved anyway would show
        // up here.
        QCOMPARE(SettingsManager().property(property).toString(), before);
    }

    void readsFromAnotherThread()
    {
        SettingsManager settings;
        settings.setHardwareVideoEncoding(false);
        // Starts as the opposite of the expected result, so a reader that never ran cannot pass.
        // The setting's default is true too, so false must come from the write above.
        bool seen = true;
        QThread *reader = QThread::create([&] { seen = settings.hardwareVideoEncoding(); });
        reader->start();
        QVERIFY(reader->wait(5000));
        // The caller owns a thread made by QThread::create(), and it may be deleted only once it
        // has finished, hence the wait() first.
        delete reader;
        QCOMPARE(seen, false);
    }
};

QTEST_GUILESS_MAIN(TestSettingsManager)
#include "tst_settingsmanager.moc"
