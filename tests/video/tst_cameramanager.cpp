#include "CameraBackEndHolder.h"
#include "CameraManager.h"
#include "VideoProvider.h"

#include <QCamera>
#include <QCameraInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QElapsedTimer>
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
    // Asks for a scan and waits until its list has been taken in.
    static bool scanned(CameraManager &manager)
    {
        QSignalSpy finished(&manager, &CameraManager::scanFinished);
        manager.scan();
        return finished.wait(20000);
    }
    static bool permitted(CameraManager &manager)
    {
        QSignalSpy finished(&manager, &CameraManager::scanFinished);
        manager.requestCameraUsagePermission();
        return manager.isCameraUsageAllowed() && finished.wait(20000);
    }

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
        QVERIFY(permitted(manager));
        QCOMPARE(manager.cameras(), QStringList{CameraManager::kNoCamera});
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), selectionChanges);
        QCOMPARE(manager.selectedCamera(), QString());
        // The choice is kept for when its camera comes back.
        QCOMPARE(stored(), storedBefore.toString());

        for (int i = 0; i < 3; ++i)
            QVERIFY(scanned(manager));
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), selectionChanges);
    }

    // Every choice is stored and announced, also the current one again: session video restarts
    // on it.
    void everyChoiceIsAnnounced()
    {
        store(QVariant());
        CameraManager manager;
        QSignalSpy selection(&manager, &CameraManager::selectedCameraChanged);
        manager.setSelectedCamera(QStringLiteral("Front camera"));
        manager.setSelectedCamera(QStringLiteral("Front camera"));
        QCOMPARE(selection.count(), 2);
        QCOMPARE(selection.at(0).at(0).toString(), QStringLiteral("Front camera"));
        QCOMPARE(selection.at(1).at(0).toString(), QStringLiteral("Front camera"));
        QCOMPARE(stored(), QStringLiteral("Front camera"));
        manager.setSelectedCamera(CameraManager::kNoCamera);
        QCOMPARE(selection.count(), 3);
        QCOMPARE(selection.at(2).at(0).toString(), QString());
        QCOMPARE(stored(), QString());
        manager.setSelectedCamera(QStringLiteral("Front camera"));
        // A second manager (the next start of the program) reads the choice back.
        CameraManager next;
        QCOMPARE(next.selectedCamera(), QStringLiteral("Front camera"));
        // A change made elsewhere in the store is what the manager reports.
        store(QStringLiteral("Main camera"));
        QCOMPARE(manager.selectedCamera(), QStringLiteral("Main camera"));
    }

    // With cameras present: the list in the system's order, a stored camera that is absent falls
    // back to the first camera while the choice stays stored, the preview runs the selected camera
    // and follows the fallback.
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
        QVERIFY(permitted(manager));
        QCOMPARE(manager.cameras(), expected);
        QCOMPARE(manager.selectedCamera(), expected.at(1));
        QCOMPARE(stored(), QStringLiteral("Gone Camera"));
        QVERIFY(scanned(manager));
        QCOMPARE(cameras.count(), 1);
        QCOMPARE(selection.count(), 1);
        QCOMPARE(selection.at(0).at(0).toString(), expected.at(1));

        // A first start picks the first camera; a choice of none stays.
        {
            store(QVariant());
            CameraManager first;
            QVERIFY(permitted(first));
            QCOMPARE(first.selectedCamera(), expected.at(1));
            QCOMPARE(stored(), expected.at(1));
            first.setSelectedCamera(CameraManager::kNoCamera);
            QVERIFY(scanned(first));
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
        QVERIFY(scanned(manager));
        QCOMPARE(manager.selectedCamera(), expected.at(1));
        QCOMPARE(stored(), QStringLiteral("Gone Camera"));
        QVERIFY(restarts.count() >= 2);
        QVERIFY(preview->enabled());
        QCOMPARE(QCameraInfo(*preview->camera()).description(), expected.at(1));
        manager.stopPreview();
        QVERIFY(!preview->enabled());
    }

    // The chosen camera vanishes and comes back: the selection falls back to another camera while
    // it is absent and returns to it, each change announced and followed by the preview. The test
    // cameras can't be unplugged: the scans' lists are handed to the manager as its scanner would,
    // the cameras in them are the real test cameras.
    void chosenCameraComesBack()
    {
        QCamera loader;
        const QList<QCameraInfo> available = QCameraInfo::availableCameras();
        if (available.size() < 2)
            QSKIP("needs the two test cameras");
        const QString first = available.at(0).description();
        const QString second = available.at(1).description();

        store(second);
        CameraManager manager;
        QVERIFY(permitted(manager));
        QCOMPARE(manager.selectedCamera(), second);
        manager.startPreview();
        VideoProvider *preview = manager.previewProvider();
        QCOMPARE(QCameraInfo(*preview->camera()).description(), second);
        QSignalSpy selection(&manager, &CameraManager::selectedCameraChanged);

        auto scan = [&](const QList<QCameraInfo> &cameras) {
            QSignalSpy finished(&manager, &CameraManager::scanFinished);
            QMetaObject::invokeMethod(&manager, "takeScan", Q_ARG(QList<QCameraInfo>, cameras));
            QCOMPARE(finished.count(), 1);
        };
        scan({available.at(0)});
        QCOMPARE(manager.selectedCamera(), first);
        QCOMPARE(stored(), second);
        QCOMPARE(selection.count(), 1);
        QCOMPARE(selection.at(0).at(0).toString(), first);
        QCOMPARE(QCameraInfo(*preview->camera()).description(), first);
        scan({available.at(0)});
        QCOMPARE(selection.count(), 1);

        scan(available);
        QCOMPARE(manager.selectedCamera(), second);
        QCOMPARE(stored(), second);
        QCOMPARE(selection.count(), 2);
        QCOMPARE(selection.at(1).at(0).toString(), second);
        QVERIFY(preview->enabled());
        QCOMPARE(QCameraInfo(*preview->camera()).description(), second);

        // No camera at all, then the chosen one alone.
        scan({});
        QCOMPARE(manager.selectedCamera(), QString());
        QCOMPARE(stored(), second);
        scan({available.at(1)});
        QCOMPARE(manager.selectedCamera(), second);
        QCOMPARE(selection.count(), 4);
        manager.stopPreview();
    }

    // Opening the video settings neither lists the cameras nor loads the camera back-end on the
    // GUI thread: the call returns at once, the list and then the preview arrive from the
    // scanner's thread. With the back-end's plugin registry cold (a fresh one) that load takes
    // seconds; the GUI thread's longest stall meanwhile is printed.
    void listedOffTheGuiThread()
    {
        store(QVariant());
        CameraManager manager;
        qint64 longest = 0;
        QElapsedTimer sinceTick;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] { longest = qMax(longest, sinceTick.restart() - 10); });
        sinceTick.start();
        tick.start();
        QElapsedTimer call;
        call.start();
        manager.startPreview();
        const qint64 callTook = call.elapsed();
        qInfo("startPreview() took %lld ms", callTook);
        QVERIFY(manager.isCameraUsageAllowed());
        QVERIFY(!manager.hasScanned());
        QVERIFY(manager.cameras().isEmpty());
        QVERIFY(!manager.previewProvider()->enabled());
        QTRY_VERIFY_WITH_TIMEOUT(manager.hasScanned(), 60000);
        const qint64 listedAfter = call.elapsed();
        const qint64 longestWhileListing = longest;
        QVERIFY(!manager.cameras().isEmpty());
        if (manager.cameras().size() > 1)
            QTRY_VERIFY_WITH_TIMEOUT(manager.previewProvider()->enabled(), 20000);
        qInfo("list after %lld ms, longest GUI-thread stall meanwhile %lld ms; preview after %lld ms, "
              "longest stall in all %lld ms", listedAfter, longestWhileListing, call.elapsed(), longest);
        manager.stopPreview();
    }

    // Opening the video settings while the periodic scan runs: the preview waits for the scan's
    // list instead of the window waiting for the back-end the scanner holds.
    void previewDuringAScanDoesNotWait()
    {
        store(QVariant());
        CameraManager manager;
        manager.requestCameraUsagePermission();
        QTRY_VERIFY_WITH_TIMEOUT(manager.hasScanned(), 60000);
        if (manager.cameras().size() < 2)
            QSKIP("no camera to preview");

        // A scan that lasts as long as another thread holds the back-end: until released, or 3 s.
        CameraBackEndHolder holder(3000);
        QSignalSpy scanned(&manager, &CameraManager::scanFinished);
        manager.scan();
        QElapsedTimer call;
        call.start();
        manager.startPreview();
        const qint64 took = call.elapsed();
        holder.release();
        QVERIFY2(took < 1000, qPrintable(QStringLiteral("startPreview() waited %1 ms for the scan").arg(took)));
        QVERIFY(!manager.previewProvider()->enabled());
        QTRY_VERIFY_WITH_TIMEOUT(scanned.count() > 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(manager.previewProvider()->enabled(), 20000);
        manager.stopPreview();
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
