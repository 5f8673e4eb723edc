#include "CameraManager.h"
#include "VideoProvider.h"

#include <QCamera>
#include <QCameraInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

// The camera manager against Qt's real camera back-end; the machine's camera list is whatever
// that back-end finds (none here unless a test camera is installed).
class TestCameraManager : public QObject
{
    Q_OBJECT

private:
    static void store(const QVariant &camera)
    {
        QSettings settings;
        if (camera.isNull())
            settings.remove(CameraManager::kSettingsKey);
        else
            settings.setValue(CameraManager::kSettingsKey, camera);
        settings.sync();
    }
    static QString stored() { return QSettings().value(CameraManager::kSettingsKey).toString(); }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    }

    void nothingBeforePermission()
    {
        store(QStringLiteral("Gone Camera"));
        CameraManager manager;
        QSignalSpy cameras(&manager, &CameraManager::camerasChanged);
        QSignalSpy preview(manager.previewProvider(), &VideoProvider::enabledChanged);
        QVERIFY(!manager.isCameraUsageAllowed());
        manager.scan();
        manager.stopPreview();
        QVERIFY(manager.cameras().isEmpty());
        QCOMPARE(cameras.count(), 0);
        QCOMPARE(preview.count(), 0);
        QCOMPARE(manager.selectedCamera(), QStringLiteral("Gone Camera"));
    }

    // Without a camera the empty name and "No camera selected" are one state: once settled, scans
    // change nothing, so running session video is never restarted by them.
    void withoutCameraScansSettle_data()
    {
        QTest::addColumn<QVariant>("storedBefore");
        QTest::addColumn<int>("selectionChanges");
        QTest::newRow("nothing stored") << QVariant() << 0;
        QTest::newRow("empty name") << QVariant(QString()) << 0;
        QTest::newRow("the none entry") << QVariant(CameraManager::kNoCamera) << 0;
        QTest::newRow("a camera that is gone") << QVariant(QStringLiteral("Gone Camera")) << 1;
    }

    void withoutCameraScansSettle()
    {
        QCamera loader;
        if (!QCameraInfo::availableCameras().isEmpty())
            QSKIP("a camera is present");
        QFETCH(QVariant, storedBefore);
        QFETCH(int, selectionChanges);
        store(storedBefore);
        CameraManager manager;
        QSignalSpy cameras(&manager, &CameraManager::camerasChanged);
        QSignalSpy selection(&manager, &CameraManager::selectedCameraChanged);
        manager.requestCameraUsagePermission();
        QVERIFY(manager.isCameraUsageAllowed());
        QCOMPARE(manager.cameras(), QStringList{CameraManager::kNoCamera});
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), selectionChanges);
        QCOMPARE(manager.selectedCamera(), QString());
        if (selectionChanges)
            QCOMPARE(stored(), QString());

        for (int i = 0; i < 3; ++i)
            manager.scan();
        manager.setSelectedCamera(CameraManager::kNoCamera);
        manager.setSelectedCamera(QString());
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), selectionChanges);
    }

    void selectionIsStoredOnRealChange()
    {
        store(QVariant());
        CameraManager manager;
        QSignalSpy selection(&manager, &CameraManager::selectedCameraChanged);
        manager.setSelectedCamera(QStringLiteral("Front camera"));
        manager.setSelectedCamera(QStringLiteral("Front camera"));
        QCOMPARE(selection.count(), 1);
        QCOMPARE(selection.at(0).at(0).toString(), QStringLiteral("Front camera"));
        QCOMPARE(stored(), QStringLiteral("Front camera"));
        // A second manager (the next start of the program) reads the choice back.
        CameraManager next;
        QCOMPARE(next.selectedCamera(), QStringLiteral("Front camera"));
        // A change made elsewhere in the store is what the manager reports.
        store(QStringLiteral("Main camera"));
        QCOMPARE(manager.selectedCamera(), QStringLiteral("Main camera"));
    }

    // With cameras present: the list in the system's order, a stored camera that is gone falls
    // back to the first camera, the preview runs the selected camera and follows the fallback.
    void withCameras()
    {
        QCamera loader; // Qt's back-end lists cameras once one camera object exists
        const QList<QCameraInfo> available = QCameraInfo::availableCameras();
        if (available.size() < 2)
            QSKIP("needs the two test cameras");
        QStringList expected{CameraManager::kNoCamera};
        for (const QCameraInfo &info : available)
            expected.append(info.description());

        store(QStringLiteral("Gone Camera"));
        CameraManager manager;
        QSignalSpy cameras(&manager, &CameraManager::camerasChanged);
        QSignalSpy selection(&manager, &CameraManager::selectedCameraChanged);
        manager.requestCameraUsagePermission();
        QCOMPARE(manager.cameras(), expected);
        QCOMPARE(manager.selectedCamera(), expected.at(1));
        QCOMPARE(stored(), expected.at(1));
        manager.scan();
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), 1);

        // A first start picks the first camera; a choice of none stays.
        {
            store(QVariant());
            CameraManager first;
            first.requestCameraUsagePermission();
            QCOMPARE(first.selectedCamera(), expected.at(1));
            first.setSelectedCamera(CameraManager::kNoCamera);
            first.scan();
            QCOMPARE(first.selectedCamera(), QString());
        }

        // The second camera, previewed.
        manager.setSelectedCamera(expected.at(2));
        manager.startPreview();
        VideoProvider *preview = manager.previewProvider();
        QVERIFY(preview->enabled());
        QVERIFY(preview->camera());
        QCOMPARE(preview->source(), int(VideoProvider::Camera));
        QCOMPARE(QCameraInfo(*preview->camera()).description(), expected.at(2));

        // The previewed camera goes away (the store names one no longer listed): the next scan
        // selects the first camera and the preview restarts on it.
        store(QStringLiteral("Gone Camera"));
        QSignalSpy restarts(preview, &VideoProvider::enabledChanged);
        manager.scan();
        QCOMPARE(manager.selectedCamera(), expected.at(1));
        QCOMPARE(stored(), expected.at(1));
        QVERIFY(restarts.count() >= 2);
        QVERIFY(preview->enabled());
        QCOMPARE(QCameraInfo(*preview->camera()).description(), expected.at(1));
        manager.stopPreview();
        QVERIFY(!preview->enabled());
    }

    void cameraWithNameFindsNothingForNone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("none entry") << CameraManager::kNoCamera;
        QTest::newRow("unknown") << QStringLiteral("No Such Camera");
    }

    void cameraWithNameFindsNothingForNone()
    {
        QFETCH(QString, name);
        CameraManager manager;
        QCOMPARE(manager.cameraWithName(name), nullptr);
    }
};

QTEST_MAIN(TestCameraManager)
#include "tst_cameramanager.moc"
