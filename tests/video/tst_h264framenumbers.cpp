#include "H264FrameNumbers.h"

#include <QtTest>

#include <vector>

// The frame-number reader on hand-made H.264 units: sequence parameters with fields at and beyond
// their limits, then slices whose frame numbers follow or skip.
namespace {

// Writes an H.264 unit's bits, exp-Golomb codes included, and frames the unit with a start code
// and emulation prevention bytes, as an encoder does.
class UnitWriter
{
public:
    explicit UnitWriter(quint8 header) : m_header(header) {}

    UnitWriter &bits(quint64 value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            m_bits.push_back((value >> i) & 1);
        return *this;
    }
    // Any code up to 2^32 - 2, also beyond what the syntax allows.
    UnitWriter &ue(quint64 value)
    {
        const quint64 code = value + 1;
        int length = 0;
        while ((code >> (length + 1)) != 0)
            ++length;
        bits(0, length);
        return bits(code, length + 1);
    }
    UnitWriter &se(qint64 value)
    {
        return ue(value > 0 ? quint64(2 * value - 1) : quint64(-2 * value));
    }

    QByteArray unit() const
    {
        std::vector<quint8> rbsp;
        std::vector<int> bitsWithStop = m_bits;
        bitsWithStop.push_back(1);
        while (bitsWithStop.size() % 8)
            bitsWithStop.push_back(0);
        for (size_t i = 0; i < bitsWithStop.size(); i += 8) {
            quint8 byte = 0;
            for (size_t b = 0; b < 8; ++b)
                byte = quint8(byte << 1 | bitsWithStop[i + b]);
            rbsp.push_back(byte);
        }
        QByteArray out("\x00\x00\x00\x01", 4);
        out.append(char(m_header));
        int zeros = 0;
        for (quint8 byte : rbsp) {
            if (zeros >= 2 && byte <= 3) {
                out.append(char(3));
                zeros = 0;
            }
            out.append(char(byte));
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    quint8 m_header;
    std::vector<int> m_bits;
};

enum Profile { Baseline = 66, High = 100 };

struct Sequence {
    int profile = Baseline;
    quint64 log2MaxFrameNumMinus4 = 0;
    QList<qint64> scalingDeltas; // of the first list, when the profile has scaling lists
    quint64 referenceFrames = 1;
};

QByteArray sequenceUnit(const Sequence &s)
{
    UnitWriter w(0x67);
    w.bits(quint64(s.profile), 8).bits(0, 8).bits(40, 8).ue(0);
    if (s.profile == High) {
        w.ue(1).ue(0).ue(0).bits(0, 1); // 4:2:0, 8 bits, no bypass
        w.bits(s.scalingDeltas.isEmpty() ? 0 : 1, 1);
        if (!s.scalingDeltas.isEmpty()) {
            w.bits(1, 1); // the first list is present; the others are not
            for (qint64 delta : s.scalingDeltas)
                w.se(delta);
            for (int list = 1; list < 8; ++list)
                w.bits(0, 1);
        }
    }
    w.ue(s.log2MaxFrameNumMinus4).ue(2).ue(s.referenceFrames).bits(0, 1);
    w.ue(39).ue(29).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1); // 640x480, frames, no crop, no VUI
    return w.unit();
}

QByteArray keySlice()
{
    return UnitWriter(0x65).ue(0).ue(7).ue(0).bits(0, 4).unit();
}

QByteArray slice(quint64 frameNumber, int frameNumberBits)
{
    return UnitWriter(0x41).ue(0).ue(5).ue(0).bits(frameNumber, frameNumberBits).unit();
}

} // namespace

Q_DECLARE_METATYPE(H264FrameNumbers::Order)

class TestH264FrameNumbers : public QObject
{
    Q_OBJECT

private slots:
    void sequenceFields_data();
    void sequenceFields();
};

void TestH264FrameNumbers::sequenceFields_data()
{
    QTest::addColumn<QByteArray>("sequence");
    QTest::addColumn<int>("frameNumberBits");
    QTest::addColumn<bool>("accepted");

    Sequence plain;
    QTest::newRow("baseline") << sequenceUnit(plain) << 4 << true;
    Sequence widest;
    widest.log2MaxFrameNumMinus4 = 12;
    widest.referenceFrames = 16;
    QTest::newRow("16 frame number bits, 16 reference frames") << sequenceUnit(widest) << 16 << true;
    Sequence scaled;
    scaled.profile = High;
    scaled.scalingDeltas = {-128, 127, -8, 1}; // the last one ends the list
    QTest::newRow("scaling list at its limits") << sequenceUnit(scaled) << 4 << true;

    // Codes beyond what the fields may hold: the whole sequence is refused, and nothing computed
    // from them may overflow (these once added two deltas near -2^31 in the scaling list).
    Sequence hugeDeltas;
    hugeDeltas.profile = High;
    hugeDeltas.scalingDeltas = {-2147483647, -2147483647, -2147483647};
    QTest::newRow("scaling deltas near -2^31") << sequenceUnit(hugeDeltas) << 4 << false;
    Sequence beyondDelta;
    beyondDelta.profile = High;
    beyondDelta.scalingDeltas = {-129};
    QTest::newRow("scaling delta of -129") << sequenceUnit(beyondDelta) << 4 << false;
    Sequence wrapping;
    wrapping.log2MaxFrameNumMinus4 = 0xfffffffeull; // plus 4 wraps to 2 in 32 bits
    QTest::newRow("frame number bits that wrap around") << sequenceUnit(wrapping) << 2 << false;
    Sequence manyReferences;
    manyReferences.referenceFrames = 17;
    QTest::newRow("17 reference frames") << sequenceUnit(manyReferences) << 4 << false;
}

void TestH264FrameNumbers::sequenceFields()
{
    QFETCH(QByteArray, sequence);
    QFETCH(int, frameNumberBits);
    QFETCH(bool, accepted);

    H264FrameNumbers numbers;
    // Key frames come with their sequence parameters and need none to be placed.
    QCOMPARE(numbers.next(sequence + keySlice()), H264FrameNumbers::Follows);
    if (!accepted) {
        QCOMPARE(numbers.next(slice(1, frameNumberBits)), H264FrameNumbers::Unknown);
        return;
    }
    QCOMPARE(numbers.next(slice(1, frameNumberBits)), H264FrameNumbers::Follows);
    QCOMPARE(numbers.next(slice(2, frameNumberBits)), H264FrameNumbers::Follows);
    QCOMPARE(numbers.next(slice(4, frameNumberBits)), H264FrameNumbers::Gap);
}

QTEST_GUILESS_MAIN(TestH264FrameNumbers)
#include "tst_h264framenumbers.moc"
