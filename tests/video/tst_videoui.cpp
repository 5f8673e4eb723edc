// The screen chooser and the video settings page on a real two-screen X server (1280x800 and
// 2560x1440, each filled with a colour of its own), with the application's own QML. Screenshots go
// to the build tree (screenshots/*.png) for a look by eye.
#include "CameraManager.h"
#include "Controller.h"
#include "ScreenCapture.h"
#include "VideoProvider.h"
#include "VideoScreen.h"
#include "VideoScreenItem.h"
#include "XScreenColours.h"

#include <QDir>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

namespace {

const QList<QRgb> &kColours = XScreenColours::twoColours();

using XScreenColours::near;

} // namespace

class TestVideoUi : public QObject
{
    Q_OBJECT

private:
    Controller *m_controller = nullptr;
    QString m_folder = QStringLiteral(TALLOWMERE_BINARY_DIR "/screenshots");

    // A view of one of the harness files beside this test.
    std::unique_ptr<QQuickView> view(const QString &file, const QSize &size)
    {
        auto result = std::make_unique<QQuickView>();
        result->rootContext()->setContextProperty(QStringLiteral("controller"), m_controller);
        const QString path = QStringLiteral(TALLOWMERE_SOURCE_DIR "/tests/video/") + file;
        result->setResizeMode(QQuickView::SizeRootObjectToView);
        result->resize(size);
        result->setSource(QUrl::fromLocalFile(path));
        if (result->status() != QQuickView::Ready)
            return nullptr;
        result->show();
        if (!QTest::qWaitForWindowExposed(result.get()))
            return nullptr;
        return result;
    }

    QImage save(QQuickView *view, const QString &name)
    {
        QTest::qWait(500);
        const QImage image = view->grabWindow();
        const QString path = m_folder + QLatin1Char('/') + name;
        if (image.save(path))
            qInfo("saved %s", qPrintable(path));
        return image;
    }

    // Items made by a Repeater are children of its visual parent only: searched by item tree.
    static QQuickItem *findItem(QQuickItem *under, const QString &name)
    {
        const QList<QQuickItem *> children = under->childItems();
        for (QQuickItem *child : children) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = findItem(child, name))
                return found;
        }
        return nullptr;
    }

    static QPoint centreOf(QQuickItem *item)
    {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QDir().mkpath(m_folder);
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QVERIFY(XScreenColours::paint(kColours));
        m_controller = new Controller(QCoreApplication::instance());
    }

    void cleanupTestCase()
    {
        delete m_controller;
    }

    // Each screen's thumbnail shows that screen; a click selects, START SHARE shares the selection.
    void screenChooser()
    {
        const QList<QScreen *> screens = ScreenCapture::screens();
        QCOMPARE(screens.size(), 2);
        QObject owner;
        QVariantList entries;
        QList<QRgb> expected;
        for (QScreen *screen : screens) {
            VideoScreen *entry = VideoScreen::fromScreen(screen, &owner);
            QCOMPARE(entry->screen(), screen);
            QCOMPARE(entry->size(), screen->size());
            QCOMPARE(entry->screenshot().size(), ScreenCapture::pixelSize(screen));
            entries.append(QVariant::fromValue<QObject *>(entry));
            expected.append(kColours.at(screen->size() == QSize(1280, 800) ? 0 : 1));
        }

        auto chooserView = view(QStringLiteral("ChooserHarness.qml"), QSize(1000, 600));
        QVERIFY(chooserView);
        QQuickItem *root = chooserView->rootObject();
        auto *chooser = root->findChild<QQuickItem *>(QStringLiteral("chooser"));
        QVERIFY(chooser);
        chooser->setProperty("screens", entries);
        QTRY_VERIFY(findItem(root, QStringLiteral("screen1")));
        QList<QQuickItem *> thumbnails;
        for (int i = 0; i < 2; ++i)
            thumbnails.append(findItem(root, QStringLiteral("screen%1").arg(i)));
        for (QQuickItem *thumbnail : thumbnails) {
            QCOMPARE(thumbnail->height(), 300.0);
            QCOMPARE(thumbnail->width(), (960.0 - 20.0) / 2);
        }

        QImage shot = save(chooserView.get(), QStringLiteral("screenchooser.png"));
        for (int i = 0; i < 2; ++i)
            QVERIFY2(near(shot.pixel(centreOf(thumbnails.at(i))), expected.at(i)), qPrintable(QString::number(i)));
        // The selection frame lies 2 pixels outside the selected thumbnail only.
        const auto frameOf = [&](int i) {
            const QPointF corner = thumbnails.at(i)->mapToScene(QPointF(-3, thumbnails.at(i)->height() / 2));
            return shot.pixel(corner.toPoint());
        };
        QCOMPARE(frameOf(0), qRgb(0xFF, 0, 0));
        QVERIFY(frameOf(1) != qRgb(0xFF, 0, 0));

        QTest::mouseClick(chooserView.get(), Qt::LeftButton, Qt::NoModifier, centreOf(thumbnails.at(1)));
        QCOMPARE(chooser->property("selectedIndex").toInt(), 1);
        QTest::qWait(100);
        shot = chooserView->grabWindow();
        QCOMPARE(frameOf(1), qRgb(0xFF, 0, 0));
        QVERIFY(frameOf(0) != qRgb(0xFF, 0, 0));
        auto *start = root->findChild<QQuickItem *>(QStringLiteral("startShareButton"));
        QVERIFY(start);
        QTest::mouseClick(chooserView.get(), Qt::LeftButton, Qt::NoModifier, centreOf(start));
        QCOMPARE(root->property("shared").toInt(), 1);
    }

    // A screenshot of any size fills its thumbnail, stretched, the right way round.
    void thumbnailFillsItem()
    {
        QImage picture(1920, 1080, QImage::Format_RGB32);
        picture.fill(kColours.at(0));
        for (int y = 540; y < 1080; ++y)
            for (int x = 960; x < 1920; ++x)
                picture.setPixel(x, y, kColours.at(1));
        auto itemView = view(QStringLiteral("ScreenItemHarness.qml"), QSize(320, 220));
        QVERIFY(itemView);
        auto *item = itemView->rootObject()->findChild<VideoScreenItem *>(QStringLiteral("item"));
        QVERIFY(item);
        item->setImage(picture);
        const QImage shot = save(itemView.get(), QStringLiteral("screenitem.png"));
        QVERIFY(near(shot.pixel(10, 10), kColours.at(0)));
        QVERIFY(near(shot.pixel(309, 10), kColours.at(0)));
        QVERIFY(near(shot.pixel(10, 209), kColours.at(0)));
        QVERIFY(near(shot.pixel(309, 209), kColours.at(1)));
        QVERIFY(near(shot.pixel(161, 111), kColours.at(1)));
        QCOMPARE(shot.pixel(9, 9), qRgb(0xFF, 0xFF, 0xFF));
        QCOMPARE(shot.pixel(310, 210), qRgb(0xFF, 0xFF, 0xFF));
    }

    // The session's settings show the camera choice without a preview: choosing a camera there
    // starts no preview camera, which nothing would stop again once the dialog closed.
    void sessionSettingsChoosesCameraWithoutPreview()
    {
        CameraManager *cameras = m_controller->cameraManager();
        cameras->stopPreview();
        auto page = view(QStringLiteral("SessionSettingsHarness.qml"), QSize(760, 560));
        QVERIFY(page);
        QQuickItem *box = nullptr;
        QTRY_VERIFY((box = findItem(page->contentItem(), QStringLiteral("cameraBox"))));
        QTRY_VERIFY(cameras->cameras().size() > 1);
        QVERIFY(!cameras->previewProvider()->enabled());
        QVERIFY(QMetaObject::invokeMethod(box, "activated", Q_ARG(int, 1)));
        QCOMPARE(cameras->selectedCamera(), cameras->cameras().at(1));
        QTRY_COMPARE(box->property("displayText").toString(), cameras->cameras().at(1));
        QTest::qWait(500);
        QVERIFY(!cameras->previewProvider()->enabled());
        save(page.get(), QStringLiteral("session-settings-camera.png"));
    }

    // The settings page's video panel: the camera list with the first camera picked, and its
    // preview running.
    void videoSettingsPage()
    {
        auto page = view(QStringLiteral("VideoSettingsHarness.qml"), QSize(720, 520));
        QVERIFY(page);
        CameraManager *cameras = m_controller->cameraManager();
        // Showing the page asks for camera use, which this platform grants.
        QVERIFY(cameras->isCameraUsageAllowed());
        auto *box = page->rootObject()->findChild<QQuickItem *>(QStringLiteral("cameraBox"));
        QVERIFY(box);
        QTRY_VERIFY(!cameras->cameras().isEmpty());
        QCOMPARE(box->property("count").toInt(), cameras->cameras().size());
        const int selected = cameras->cameras().indexOf(cameras->selectedCamera());
        QCOMPARE(box->property("currentIndex").toInt(), qMax(0, selected));
        QCOMPARE(box->property("displayText").toString(), cameras->cameras().value(qMax(0, selected)));
        // The preview runs: the camera's picture covers the grey of its frame.
        auto *preview = findItem(page->rootObject(), QStringLiteral("preview"));
        QVERIFY(preview);
        QTRY_VERIFY_WITH_TIMEOUT(page->grabWindow().pixel(centreOf(preview)) != qRgb(0x80, 0x80, 0x80), 20000);
        save(page.get(), QStringLiteral("videosettings.png"));
    }
};

QTEST_MAIN(TestVideoUi)
#include "tst_videoui.moc"
