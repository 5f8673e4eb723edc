/*
 * Tests the sample conversions and then the converter's two sides, input and output, each of which
 * queues 16-bit samples in a ring of its own. The tests write blocks of interleaved stereo frames
 * and read them back, so 128 frames are 256 shorts or 512 bytes. Ring sizes, refused writes and
 * short reads are checked by count, while the signal tests run many blocks first and then look at
 * the settled level.
 */
#include "RingBuffer.h"
#include "SRConverter.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

class TestSRConverter : public QObject
{
    Q_OBJECT

private slots:
    void floatToSample_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("sample");
        QTest::newRow("full scale") << 1.0f << 32767;
        QTest::newRow("negative full scale") << -1.0f << -32767;
        QTest::newRow("above range") << 1.2f << 32767;
        // -1.2 * 32767 is about -39320, which is limited to -32768, one step below the result for
        // -1.0.
        QTest::newRow("below range") << -1.2f << -32768;
        // 0.99999 * 32767 is about 32766.67; rounding would give 32767.
        QTest::newRow("truncates") << 0.99999f << 32766;
        QTest::newRow("truncates toward zero") << -0.99999f << -32766;
        QTest::newRow("zero") << 0.0f << 0;
        // This and the infinities fit no integer type, and converting such a float is undefined in
        // C++, so the limit has to apply before the conversion.
        QTest::newRow("far above") << 1e30f << 32767;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << 32767;
        QTest::newRow("negative infinity") << -std::numeric_limits<float>::infinity() << -32768;
        // NaN compares false with either limit, so range checks alone need not catch it; it must
        // come out as silence.
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << 0;
    }

    void floatToSample()
    {
        QFETCH(float, value);
        QFETCH(int, sample);
        QCOMPARE(int(SRConverter::floatToSample(value)), sample);
    }

    void sampleToFloat()
    {
        QCOMPARE(SRConverter::sampleToFloat(32767), 1.0f);
        // -32768 / 32767 lies slightly below -1 and is not clamped, so the lowest sample keeps its
        // own value.
        QVERIFY(std::fabs(SRConverter::sampleToFloat(-32768) - (-1.0000305f)) < 1e-6f);
    }

    void stereoSidesHoldEightBlocks()
    {
        SRConverter converter(nullptr, 2, 2);
        // 8 blocks * 128 frames * 2 channels * 2 bytes = 4096 bytes, or 1024 frames of 4 bytes.
        QCOMPARE(converter.inputRing()->size(), 4096);
        QCOMPARE(converter.outputRing()->size(), 4096);
        QCOMPARE(converter.outputFramesToWrite(), 1024);
        QCOMPARE(converter.inputFramesToRead(), 0);
        std::vector<short> block(256, 1);
        for (int i = 0; i < 8; ++i)
            converter.outputWrite(block.data(), 128);
        QCOMPARE(converter.outputFramesToWrite(), 0);
        // The ninth block meets a full ring: the level must stay at 4096.
        converter.outputWrite(block.data(), 128);
        QCOMPARE(converter.outputRing()->getReadAvail(), 4096);
    }

    void writeThatDoesNotFitIsDroppedWhole()
    {
        SRConverter converter(nullptr, 2, 2);
        // Leaves 500 bytes free, 12 short of a block. The bare ring would take those 500 bytes,
        // but the converter must take none.
        std::vector<unsigned char> filler(4096 - 500, 0);
        converter.inputRing()->write(filler.data(), int(filler.size()));
        QCOMPARE(converter.inputRing()->getWriteAvail(), 500);
        std::vector<short> block(256, 7);
        // The result is the free space in bytes, not an amount written.
        QCOMPARE(converter.inputWrite(block.data(), 128), 500);
        QCOMPARE(converter.inputRing()->getWriteAvail(), 500);
    }

    void shortReadLeavesDestinationUntouched()
    {
        SRConverter converter(nullptr, 2, 2);
        std::vector<short> block(127 * 2, 100);
        converter.inputWrite(block.data(), 127);
        QCOMPARE(converter.inputFramesToRead(), 127);
        // -5 differs from both the queued 100 and silence, so a partial copy or a zero fill would
        // be noticed.
        std::vector<short> destination(256, -5);
        converter.inputRead(destination.data(), 128);
        QVERIFY(std::all_of(destination.begin(), destination.end(), [](short s) { return s == -5; }));
        QCOMPARE(converter.inputFramesToRead(), 127);
    }

    // At 48000 Hz on both ends the converter only adds its filter's delay: a steady level comes
    // out at the same level once the delay has passed.
    void unityRatioPassesSignal()
    {
        SRConverter converter(nullptr, 2, 2);
        std::vector<short> block(256);
        // Different levels of opposite sign on left and right reveal swapped or mixed channels.
        for (int i = 0; i < 128; ++i) {
            block[size_t(2 * i)] = 8000;
            block[size_t(2 * i + 1)] = -4000;
        }
        std::vector<short> out(256, 0);
        // Each pass overwrites out, so only the last of the 40 blocks is checked, well after the
        // filter has settled.
        for (int b = 0; b < 40; ++b) {
            converter.outputWrite(block.data(), 128);
            converter.outputRead(out.data(), 128);
        }
        for (int i = 0; i < 128; ++i) {
            QVERIFY2(std::abs(out[size_t(2 * i)] - 8000) <= 8, qPrintable(QString::number(out[size_t(2 * i)])));
            QVERIFY2(std::abs(out[size_t(2 * i + 1)] + 4000) <= 8, qPrintable(QString::number(out[size_t(2 * i + 1)])));
        }
    }

    // A side whose ring runs dry keeps converting silence instead of ending its stream.
    void dryRingConvertsSilence()
    {
        SRConverter converter(nullptr, 2, 2);
        std::vector<short> block(256, 12000);
        std::vector<short> out(256, 0);
        for (int b = 0; b < 20; ++b) {
            converter.inputWrite(block.data(), 128);
            converter.inputRead(out.data(), 128);
        }
        QVERIFY(std::abs(out[0] - 12000) <= 8);
        // Stop feeding: the ring keeps what was not converted yet, which drains as blocks of
        // silence are pulled, and the level falls to zero.
        for (int b = 0; b < 40; ++b) {
            // Adds a block of zeros when under 128 frames are queued: a short read leaves out as
            // it was, and the old level would remain.
            if (converter.inputFramesToRead() < 128)
                converter.inputWrite(std::vector<short>(256, 0).data(), 128);
            converter.inputRead(out.data(), 128);
        }
        // The last sample of the last block, the furthest point from the old level.
        QVERIFY(std::abs(out[255]) <= 8);
    }
};

QTEST_APPLESS_MAIN(TestSRConverter)
#include "tst_srconverter.moc"
