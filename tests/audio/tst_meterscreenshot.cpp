#include "Controller.h"
#include "VolumeMeterItem.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include <vector>

namespace {
void feed(VolumeMeterItem *meter, short left, short right, int channels)
{
    std::vector<short> block(256);
    for (int i = 0; i < 128; ++i) {
        block[size_t(2 * i)] = left;
        block[size_t(2 * i + 1)] = right;
    }
    for (int b = 0; b < 48000 * 3 / 128; ++b)
        meter->process(block.data(), 128, channels);
}
}

// Renders the horizontal meter with its scale and a few vertical meters on a real window and
// saves the picture in the build tree (meters.png) for a look by eye.
class TestMeterScreenshot : public QObject
{
    Q_OBJECT

private slots:
    void screenshot()
    {
        Controller::registerQmlTypes();
        QFontDatabase::addApplicationFont(":/fonts/RobotoMono-Regular.ttf");
        QFontDatabase::addApplicationFont(":/fonts/Roboto-Regular.ttf");

        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setColor(QColor("#e8e8e8"));
        view.setSource(QUrl::fromLocalFile(QStringLiteral(TALLOWMERE_SOURCE_DIR "/tests/audio/MeterGallery.qml")));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.resize(520, 260);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QQuickItem *root = view.rootObject();
        auto meterOf = [root](const char *name) {
            QObject *wrapper = root->findChild<QObject *>(name);
            return wrapper ? qvariant_cast<VolumeMeterItem *>(wrapper->property("instance")) : nullptr;
        };
        VolumeMeterItem *horizontal = meterOf("horizontal");
        VolumeMeterItem *vertical1 = meterOf("vertical1");
        VolumeMeterItem *vertical2 = meterOf("vertical2");
        VolumeMeterItem *vertical3 = meterOf("vertical3");
        QVERIFY(horizontal && vertical1 && vertical2 && vertical3);

        feed(horizontal, 32767, 16384, 2);   // left 0 dB, right -6 dB
        feed(vertical1, 20675, 8000, 2);     // -4 dB and -12 dB
        feed(vertical2, 3000, 0, 1);         // mono, about -21 dB
        // vertical3 stays unfed: two empty bars.

        QTest::qWait(200);
        const QImage image = view.grabWindow();
        const QString path = QStringLiteral(TALLOWMERE_BINARY_DIR "/meters.png");
        QVERIFY(image.save(path));
        qInfo("saved %s", qPrintable(path));

        // The horizontal meter: left bar red at its end, right bar in the low colour near -7 dB.
        const QPointF origin = horizontal->mapToScene(QPointF(0, 0));
        const int x0 = int(origin.x()), y0 = int(origin.y());
        const int w = int(horizontal->width());
        QCOMPARE(QColor(image.pixel(x0 + w - 8, y0 + 5)), QColor(Qt::red));
        QCOMPARE(QColor(image.pixel(x0 + w / 2, y0 + 5)), QColor("#00dcb4"));
        QCOMPARE(QColor(image.pixel(x0 + w / 2, y0 + 18)), QColor("#00dcb4"));
        QCOMPARE(QColor(image.pixel(x0 + w - 8, y0 + 18)), QColor(Qt::black));
    }
};

QTEST_MAIN(TestMeterScreenshot)
#include "tst_meterscreenshot.moc"
