/*
 * Checks the level meter, the signal scope, the waveform view and the way their users let go of
 * them when they are destroyed. Samples go in through process(), or for the waveform through a
 * sound file written on the spot, and results are read as levels, history, painted pixels or scene
 * graph vertices. No window is opened: paint() and updatePaintNode() are called directly, so a
 * test sets the size itself and deletes the nodes it gets. Where an audio callback matters, a
 * second thread plays its part while the test thread holds a lock or deletes items.
 */
#include "AudioFile.h"
#include "ItemFeed.h"
#include "Participant.h"
#include "SignalAnalyserItem.h"
#include "VolumeMeterItem.h"
#include "WaveformView.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSGGeometryNode>
#include <QTemporaryDir>
#include <QtTest>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {
// Pixels are compared without tolerance, so this has to be exactly the colour the meter paints for
// its low range.
const QColor kLow("#00dcb4");

// Feeds a meter `seconds` of a constant stereo (or mono) value at 48000 Hz, in 128-frame blocks.
void feed(VolumeMeterItem &meter, short left, short right, double seconds, int channels = 2)
{
    // Sized for stereo whatever the channel count. With one channel only the first 128 values are
    // filled and the rest stay zero.
    std::vector<short> block(256);
    for (int i = 0; i < 128; ++i) {
        if (channels == 1) {
            block[size_t(i)] = left;
        } else {
            block[size_t(2 * i)] = left;
            block[size_t(2 * i + 1)] = right;
        }
    }
    // A part block is cut off: 1 second gives 375 blocks, 0.5 seconds gives 187 and not 187.5.
    const int blocks = int(seconds * 48000 / 128);
    for (int b = 0; b < blocks; ++b)
        meter.process(block.data(), 128, channels);
}

QImage paint(VolumeMeterItem &meter, int w, int h)
{
    meter.setSize(QSizeF(w, h));
    QImage image(w, h, QImage::Format_RGB32);
    // Magenta is no colour the tests expect, so a pixel the meter leaves unpainted fails the
    // comparisons with black as well as those with a bar colour.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    meter.paint(&painter);
    return image;
}

// The point must lie inside the image, since QImage::pixel has no defined result outside it.
QColor at(const QImage &image, int x, int y)
{
    return QColor(image.pixel(x, y));
}

// The scale runs from -70 dB at the left edge to 0 dB at the right. At a width of 700 one decibel
// is ten pixels, so -4 dB falls at about 660 and 0 dB at 700, one past the last column.
int xOf(float db, int w)
{
    return int((db + 70.0f) / 70.0f * float(w));
}

// The using-declarations make these members public here, so a test can hold the history lock
// itself and build the node without a render thread.
class TestableScope : public SignalAnalyserItem
{
public:
    using SignalAnalyserItem::historyLock;
    using SignalAnalyserItem::updatePaintNode;
};

class TestableWaveform : public WaveformView
{
public:
    using WaveformView::updatePaintNode;
};
}

class TestMeterItems : public QObject
{
    Q_OBJECT

private slots:
    void scopeLeavesABlockOutWhileTheHistoryIsHeld()
    {
        TestableScope scope;
        std::vector<short> block(256, 1000);
        std::atomic<bool> returned{false};
        // Held by the test thread for as long as the other thread is in process(), as a slow
        // reader of the history would hold it.
        scope.historyLock().lock();
        std::thread audio([&scope, &block, &returned] {
            scope.process(block.data(), block.data(), 128);
            returned = true;
        });
        // The result is only noted here and checked after the join. A failing QVERIFY returns at
        // once, and destroying a std::thread that is still joinable ends the program. The unlock
        // comes before the join so that a process() that did wait can finish.
        const bool withoutWaiting = QTest::qWaitFor([&returned] { return returned.load(); }, 3000);
        scope.historyLock().unlock();
        audio.join();
        QVERIFY(withoutWaiting);
        // Empty means the block was dropped, not stored later; the next block, with the lock free,
        // goes in whole.
        QVERIFY(scope.history().empty());
        scope.process(block.data(), block.data(), 128);
        QCOMPARE(scope.history().size(), size_t(128));
    }

    void participantLetsGoOfItsMeterBeforeTheMeterIsTornDown()
    {
        // The audio callback feeds a participant's meter under the participant's meter lock, so
        // the reference must be gone while the item is still whole, not when QObject goes.
        Participant participant;
        auto *meter = new VolumeMeterItem;
        participant.setVolumeMeter(meter);
        QCOMPARE(participant.volumeMeter(), meter);
        // Starts as the meter, so the null expected after the delete can only come from the lambda
        // having run and found the reference already gone.
        VolumeMeterItem *heldWhileDetaching = meter;
        connect(meter, &VolumeMeterItem::detaching, [&participant, &heldWhileDetaching] {
            // Reads under the same lock as the audio callback, and so sees what a block arriving
            // at that moment would see.
            QMutexLocker guard(&participant.meterLock());
            heldWhileDetaching = participant.volumeMeter();
        });
        // Created after the meter was set, so the single change counted is the one caused by the
        // delete.
        QSignalSpy changed(&participant, &Participant::volumeMeterChanged);
        delete meter;
        QCOMPARE(heldWhileDetaching, nullptr);
        QCOMPARE(participant.volumeMeter(), nullptr);
        QCOMPARE(changed.count(), 1);

        // A meter replaced earlier no longer reaches the participant when it goes.
        auto *first = new VolumeMeterItem;
        VolumeMeterItem second;
        participant.setVolumeMeter(first);
        participant.setVolumeMeter(&second);
        // Forgets the changes from the two calls above; deleting the replaced meter must add none.
        changed.clear();
        delete first;
        QCOMPARE(participant.volumeMeter(), &second);
        QCOMPARE(changed.count(), 0);
        participant.setVolumeMeter(nullptr);
    }

    void meterBallistics()
    {
        VolumeMeterItem meter;
        feed(meter, 32767, 32767, 1.0);
        // QCOMPARE's tolerance is relative, which leaves none around zero: 32767 has to read as 0
        // dB itself, not as slightly less.
        QCOMPARE(VolumeMeterItem::toDecibels(meter.leftLevel()), 0.0f);
        QVERIFY(meter.leftLevel() > 0.9999f);
        feed(meter, 0, 0, 1.0);
        // 375 silent blocks bring the level down by about 41.7 dB, roughly 0.11 dB a block. The
        // right channel is read here because the lines above looked at the left one.
        QVERIFY(std::fabs(VolumeMeterItem::toDecibels(meter.rightLevel()) + 41.7f) < 0.3f);
        QCOMPARE(meter.channelCount(), 2);
    }

    void meterMonoFeedsLeftOnly()
    {
        VolumeMeterItem meter;
        // -32768 has no positive counterpart in a short, so this also checks that the negative
        // extreme counts as full level.
        feed(meter, -32768, 0, 0.5, 1);
        QVERIFY(meter.leftLevel() > 0.99f);
        QCOMPARE(meter.rightLevel(), 0.0f);
        QCOMPARE(meter.channelCount(), 1);
        // Channel count 0 (no input) still stores the count and reads stereo pairs.
        std::vector<short> silence(256, 0);
        // The buffer needs all 256 values even with a count of 0, because 128 pairs are read from
        // it.
        meter.process(silence.data(), 128, 0);
        QCOMPARE(meter.channelCount(), 0);
    }

    void meterColours_data()
    {
        QTest::addColumn<short>("sample");
        // Each bound is where a colour ends, in decibels. A bound equal to the one before it means
        // that colour does not appear: 20675 is about -4 dB, so yellow ends there and red is
        // absent.
        QTest::addColumn<float>("greenTo");
        QTest::addColumn<float>("yellowTo");
        QTest::addColumn<float>("redTo");
        // Half scale (-6.02 dB): only the low colour.
        QTest::newRow("-6 dB") << short(16384) << -6.02f << -6.02f << -6.02f;
        QTest::newRow("-4 dB") << short(20675) << -6.0f << -4.0f << -4.0f;
        QTest::newRow("full scale") << short(32767) << -6.0f << -3.0f << 0.0f;
    }

    void meterColours()
    {
        QFETCH(short, sample);
        QFETCH(float, greenTo);
        QFETCH(float, yellowTo);
        QFETCH(float, redTo);
        VolumeMeterItem meter;
        feed(meter, sample, sample, 3.0);
        const int w = 700;
        const QImage image = paint(meter, w, 25);
        // With a height of 25 this row lies inside the upper of the two bars, clear of the gap at
        // row 12.
        const int row = 5;
        QCOMPARE(at(image, 0, row), kLow);
        // Two pixels are 0.2 dB at this width, enough to keep rounding of a boundary from deciding
        // the result.
        QCOMPARE(at(image, xOf(greenTo, w) - 2, row), kLow);
        if (yellowTo > greenTo + 0.5f) {
            QCOMPARE(at(image, xOf(greenTo, w) + 2, row), QColor(Qt::yellow));
            QCOMPARE(at(image, xOf(yellowTo, w) - 2, row), QColor(Qt::yellow));
        }
        if (redTo > yellowTo + 0.5f)
            QCOMPARE(at(image, xOf(redTo, w) - 2, row), QColor(Qt::red));
        // Skipped at full scale, where two pixels past the end would be column 702 of a 700 wide
        // image.
        if (redTo < -0.5f)
            QCOMPARE(at(image, xOf(redTo, w) + 2, row), QColor(Qt::black));
    }

    void meterLayout_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QList<QPoint>>("lit");
        QTest::addColumn<QList<QPoint>>("dark");
        QTest::newRow("horizontal stereo") << 0 << 2 << QSize(100, 25)
            << QList<QPoint>{{0, 0}, {0, 11}, {0, 13}, {0, 24}} << QList<QPoint>{{0, 12}, {50, 12}};
        // One channel takes the whole height, so row 12, the gap in stereo, is lit here.
        QTest::newRow("horizontal mono") << 0 << 1 << QSize(100, 25)
            << QList<QPoint>{{0, 0}, {0, 12}, {0, 24}} << QList<QPoint>{};
        // 20 wide: bars 9 columns each, at 0..8 and 11..19.
        QTest::newRow("vertical stereo") << 1 << 2 << QSize(20, 100)
            << QList<QPoint>{{0, 99}, {8, 99}, {11, 99}, {19, 99}} << QList<QPoint>{{9, 99}, {10, 99}};
        // A value that is neither 0 nor 1 draws no bar, but the background must still be painted
        // black.
        QTest::newRow("bad orientation") << 2 << 2 << QSize(100, 25)
            << QList<QPoint>{} << QList<QPoint>{{0, 0}, {0, 24}, {99, 12}};
    }

    void meterLayout()
    {
        QFETCH(int, orientation);
        QFETCH(int, channels);
        QFETCH(QSize, size);
        QFETCH(QList<QPoint>, lit);
        QFETCH(QList<QPoint>, dark);
        VolumeMeterItem meter;
        meter.setOrientation(VolumeMeterItem::Orientation(orientation));
        // Half scale stays in the low colour over the whole bar, so one colour is enough for the
        // lit points.
        feed(meter, 16384, 16384, 3.0, channels);
        const QImage image = paint(meter, size.width(), size.height());
        for (const QPoint &p : lit)
            QVERIFY2(at(image, p.x(), p.y()) == kLow, qPrintable(QString("lit %1,%2").arg(p.x()).arg(p.y())));
        for (const QPoint &p : dark)
            QVERIFY2(at(image, p.x(), p.y()) == QColor(Qt::black), qPrintable(QString("dark %1,%2").arg(p.x()).arg(p.y())));
    }

    void meterNeverFedIsBlack()
    {
        VolumeMeterItem meter;
        const QImage image = paint(meter, 100, 25);
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 100; ++x)
                QCOMPARE(at(image, x, y), QColor(Qt::black));
    }

    void scopeKeepsBufferSize()
    {
        SignalAnalyserItem scope;
        QCOMPARE(scope.bufferSize(), 1024);
        std::vector<short> solo(256), session(256);
        for (int i = 0; i < 256; ++i) {
            solo[size_t(i)] = short(i);
            session[size_t(i)] = short(-i / 2);
        }
        // Eight blocks of 128 frames fill the 1024 exactly; the ninth must push out the oldest 128
        // instead of growing the history.
        for (int b = 0; b < 8; ++b)
            scope.process(solo.data(), session.data(), 128);
        QCOMPARE(scope.history().size(), size_t(1024));
        scope.process(solo.data(), session.data(), 128);
        QCOMPARE(scope.history().size(), size_t(1024));
        // Frame i: (i*2 + i*2+1)/2 + (-(i) + -(i))/2 ... computed as the item does.
        const auto history = scope.history();
        const int i = 5;
        // Each stereo pair is averaged in whole numbers before the two sources are added: (10 +
        // 11) / 2 is 10, (-5 + -5) / 2 is -5, so 5 is expected at index 901, frame 5 of the newest
        // block.
        const int expected = (solo[10] + solo[11]) / 2 + (session[10] + session[11]) / 2;
        QCOMPARE(int(history[size_t(1024 - 128 + i)]), expected);

        // Smaller than one block, so even a single call has to be trimmed to fit.
        scope.setBufferSize(100);
        scope.process(solo.data(), session.data(), 128);
        QCOMPARE(scope.history().size(), size_t(100));
        scope.clear();
        QVERIFY(scope.history().empty());
    }

    void scopeSumWrapsToSixteenBits()
    {
        SignalAnalyserItem scope;
        const short solo[2] = {32767, 32767};
        const short session[2] = {32767, 32767};
        scope.process(solo, session, 1);
        // Both averages are 32767 and their sum 65534, which is -2 once cut to sixteen bits. The
        // sum wraps and is not clipped.
        QCOMPARE(int(scope.history().front()), -2);
    }

    void scopeGeometry()
    {
        TestableScope scope;
        scope.setSize(QSizeF(200, 100));
        const short solo[6] = {16384, 16384, 0, 0, -32768, -32768};
        const short session[6] = {0, 0, 0, 0, 0, 0};
        scope.process(solo, session, 3);
        QSGNode *node = scope.updatePaintNode(nullptr, nullptr);
        auto *geometryNode = static_cast<QSGGeometryNode *>(node);
        QSGGeometry *geometry = geometryNode->geometry();
        QCOMPARE(geometry->vertexCount(), 3);
        QCOMPARE(int(geometry->drawingMode()), int(QSGGeometry::DrawLineStrip));
        const QSGGeometry::Point2D *p = geometry->vertexDataAsPoint2D();
        // Positive samples go downwards: half scale already reaches the lower edge, silence lies
        // in the middle, and -32768 stops at the upper edge instead of leaving the item.
        QCOMPARE(p[0].y, 100.0f);
        QCOMPARE(p[1].y, 50.0f);
        QCOMPARE(p[2].y, 0.0f);
        // The width is divided by the number of frames, 3, and not by the 2 gaps between them,
        // which would give 100.
        QCOMPARE(p[1].x, float(200.0 / 3.0));
        delete node;
    }

    void waveformMonoColumns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mono.wav");
        std::vector<float> samples(48000);
        // A ramp that repeats every 1000 frames gives five different heights at steps of 200, so
        // reading from a wrong frame shows up.
        for (int i = 0; i < 48000; ++i)
            samples[size_t(i)] = float(i % 1000) / 1000.0f;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
        QVERIFY(sf);
        sf_writef_float(sf, samples.data(), 48000);
        // Closing completes the header and writes out what is buffered, so it must come before the
        // load.
        sf_close(sf);

        AudioFile file;
        file.setSampleRate(48000);
        QVERIFY(file.load(path));
        TestableWaveform view;
        view.setSize(QSizeF(480, 100));
        view.setColor(QColor(200, 100, 50, 255));
        view.setFile(&file);
        QSGNode *node = view.updatePaintNode(nullptr, nullptr);
        QSGGeometry *geometry = static_cast<QSGGeometryNode *>(node)->geometry();
        // The vertex count follows the width and not the segments in use: 1924 here, of which 2
        // are the centre line and 480 the segments.
        QCOMPARE(geometry->vertexCount(), 4 * 480 + 4);
        const QSGGeometry::ColoredPoint2D *v = geometry->vertexDataAsColoredPoint2D();
        // Centre line in half colour.
        QCOMPARE(v[0].y, 50.0f);
        QCOMPARE(v[1].x, 480.0f);
        // Red is halved along with alpha because scene graph vertex colours are premultiplied.
        QCOMPARE(int(v[0].r), 100);
        QCOMPARE(int(v[0].a), 127);
        // 240 segments at x = 0, 2, ..., 478 from frames 0, 200, ..., 47800.
        for (int s = 0; s < 240; ++s) {
            const auto &a = v[2 + 2 * s];
            const auto &b = v[3 + 2 * s];
            QCOMPARE(a.x, float(2 * s));
            QCOMPARE(b.x, float(2 * s));
            // For segment 3 this is frame 600 with the value 0.6, so the line at x = 6 runs from y
            // = 80 to y = 20.
            const float sample = file.left()[size_t(200 * s)];
            QCOMPARE(a.y, 50.0f + sample * 50.0f);
            QCOMPARE(b.y, 50.0f - sample * 50.0f);
            QCOMPARE(int(a.r), 200);
        }
        // The rest is unused and draws nothing.
        for (int i = 2 + 480; i < geometry->vertexCount(); ++i)
            QCOMPARE(int(v[i].a), 0);
        delete node;

        // The view forgets a file that goes away.
        {
            // Deleted while still set in the view, with no setFile(nullptr) before it.
            auto *temporary = new AudioFile;
            view.setFile(temporary);
            delete temporary;
            QCOMPARE(view.file(), nullptr);
        }
    }

    void waveformEmptyCases()
    {
        TestableWaveform view;
        view.setSize(QSizeF(0, 100));
        // With no width there is nothing to draw, and no node is made at all.
        QCOMPARE(view.updatePaintNode(nullptr, nullptr), nullptr);

        view.setSize(QSizeF(50, 100));
        view.setShowCenterLine(false);
        QSGNode *node = view.updatePaintNode(nullptr, nullptr);
        const QSGGeometry *geometry = static_cast<QSGGeometryNode *>(node)->geometry();
        for (int i = 0; i < geometry->vertexCount(); ++i)
            QCOMPARE(int(geometry->vertexDataAsColoredPoint2D()[i].a), 0);

        view.setShowCenterLine(true);
        // The old node is handed back in and the returned one used from here on; the geometry is
        // fetched again because the earlier pointer need not hold after an update.
        node = view.updatePaintNode(node, nullptr);
        geometry = static_cast<QSGGeometryNode *>(node)->geometry();
        const auto *v = geometry->vertexDataAsColoredPoint2D();
        QCOMPARE(v[0].y, 50.0f);
        QCOMPARE(v[1].x, 50.0f);
        // Without a file the centre line is not halved, as half of any alpha is at most 127.
        QCOMPARE(int(v[0].a), 255);
        delete node;

        QSignalSpy refresh(&view, &WaveformView::autoRefreshChanged);
        view.setAutoRefresh(true);
        view.setAutoRefresh(true);
        QVERIFY(view.autoRefresh());
        view.setAutoRefresh(false);
        QVERIFY(!view.autoRefresh());
        // Three calls, three signals: setting the value it already has is announced too.
        QCOMPARE(refresh.count(), 3);
    }

    void feedDetachesWhenItemIsDestroyed()
    {
        // An audio thread feeds through the holder while the GUI thread destroys items.
        ItemFeed<VolumeMeterItem> holder;
        std::atomic<bool> running{true};
        std::atomic<long> fed{0};
        std::thread audio([&] {
            std::vector<short> block(256, 1000);
            while (running.load()) {
                holder.tryFeed([&](VolumeMeterItem *item) {
                    item->process(block.data(), 128, 2);
                    fed.fetch_add(1);
                });
            }
        });
        for (int i = 0; i < 200; ++i) {
            auto *meter = new VolumeMeterItem;
            QVERIFY(holder.set(meter));
            // Waiting for the count to move proves the audio thread has reached this very meter,
            // so the delete comes while feeding is under way.
            const long before = fed.load();
            while (fed.load() == before)
                std::this_thread::yield();
            delete meter;
            QCOMPARE(holder.get(), nullptr);
        }
        running = false;
        audio.join();
    }

private:
};

// Qt Quick items call for a GUI application, which needs a platform plugin even though no window
// is shown.
QTEST_MAIN(TestMeterItems)
#include "tst_meteritems.moc"
