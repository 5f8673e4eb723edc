/*
 * Tests the byte ring with scripted steps on one thread and with a producer and a consumer on two.
 * A script writes the values 1, 2, 3 and so on and expects the reads to return that same sequence,
 * so lost, repeated or reordered bytes show up as well as wrong counts. The threaded test has no
 * script: both sides work out the byte for a position from the same formula and compare.
 */
#include "RingBuffer.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

// One step of a scripted ring exercise: write n bytes (continuing a running byte sequence) or
// read n bytes, expecting a given count back.
struct RingStep
{
    enum Kind { Write, Read } kind;
    int count;
    int expected;
};
// Needed for the step list to travel through a QTest data column and come back out of QFETCH.
Q_DECLARE_METATYPE(QVector<RingStep>)

class TestRingBuffer : public QObject
{
    Q_OBJECT

private slots:
    void script_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QVector<RingStep>>("steps");
        using S = RingStep;
        // After 6 in and 4 out, 2 bytes remain, so the next 5 fit but must run past the 8-byte
        // end. The read of 8 then gets the 7 held.
        QTest::newRow("wrapping write") << 8
            << QVector<RingStep>{{S::Write, 6, 6}, {S::Read, 4, 4}, {S::Write, 5, 5}, {S::Read, 8, 7}};
        QTest::newRow("partial write into a nearly full ring") << 10
            << QVector<RingStep>{{S::Write, 4, 4}, {S::Write, 10, 6}, {S::Read, 20, 10}};
        // Refused bytes are not queued: once 2 are read, 2 of the next 3 fit, and the last read
        // returns the values 3 to 6.
        QTest::newRow("full ring refuses") << 4
            << QVector<RingStep>{{S::Write, 4, 4}, {S::Write, 1, 0}, {S::Read, 2, 2}, {S::Write, 3, 2}, {S::Read, 9, 4}};
        QTest::newRow("empty ring reads nothing") << 4
            << QVector<RingStep>{{S::Read, 1, 0}, {S::Write, 3, 3}, {S::Read, 3, 3}, {S::Read, 3, 0}};
        QTest::newRow("zero and negative counts") << 4
            << QVector<RingStep>{{S::Write, 0, 0}, {S::Write, -3, 0}, {S::Write, 2, 2}, {S::Read, 0, 0}, {S::Read, -1, 0}, {S::Read, 4, 2}};
        // 22 bytes pass through a ring of 7, with the level touching both 0 and 7 on the way.
        QTest::newRow("many laps") << 7
            << QVector<RingStep>{{S::Write, 5, 5}, {S::Read, 5, 5}, {S::Write, 5, 5}, {S::Read, 3, 3},
                                 {S::Write, 5, 5}, {S::Read, 7, 7}, {S::Write, 7, 7}, {S::Read, 7, 7}};
    }

    void script()
    {
        QFETCH(int, size);
        QFETCH(QVector<RingStep>, steps);
        RingBuffer ring(nullptr, size);
        unsigned char next = 1;     // next byte value to write
        unsigned char expected = 1; // next byte value a read must return
        for (const RingStep &step : steps) {
            // Has at least one element, so a count of 0 or -3 still comes with a real pointer and
            // the count alone is tested.
            std::vector<unsigned char> buffer(static_cast<size_t>(std::max(step.count, 1)), 0);
            if (step.kind == RingStep::Write) {
                for (int i = 0; i < step.count; ++i)
                    buffer[static_cast<size_t>(i)] = static_cast<unsigned char>(next + i);
                const int written = ring.write(buffer.data(), step.count);
                QCOMPARE(written, step.expected);
                // Advances by what was accepted, not what was offered: when 6 of 10 bytes fit, the
                // sequence resumes at the first refused value.
                next = static_cast<unsigned char>(next + written);
            } else {
                const int read = ring.read(buffer.data(), step.count);
                QCOMPARE(read, step.expected);
                for (int i = 0; i < read; ++i)
                    QCOMPARE(buffer[static_cast<size_t>(i)], static_cast<unsigned char>(expected++));
            }
            // Holds after each step and means the full size is usable, with no byte kept spare to
            // tell full from empty.
            QCOMPARE(ring.getReadAvail() + ring.getWriteAvail(), size);
        }
    }

    void nullPointersChangeNothing()
    {
        RingBuffer ring(nullptr, 8);
        unsigned char bytes[4] = {1, 2, 3, 4};
        // Gives the ring a level of 4, so a null call that moved either end would show.
        ring.write(bytes, 4);
        QCOMPARE(ring.write(nullptr, 4), 0);
        QCOMPARE(ring.read(nullptr, 4), 0);
        QCOMPARE(ring.getReadAvail(), 4);
        QCOMPARE(ring.getWriteAvail(), 4);
    }

    // One producer and one consumer on their own threads, with odd chunk sizes so every wrap
    // position is hit: the consumer must see the exact byte sequence.
    void concurrentProducerConsumer()
    {
        RingBuffer ring(nullptr, 1000);
        const int total = 2000000;
        std::atomic<bool> failed{false};
        std::thread producer([&] {
            unsigned char chunk[97];
            int sent = 0;
            while (sent < total) {
                const int want = std::min(int(sizeof chunk), total - sent);
                for (int i = 0; i < want; ++i)
                    chunk[i] = static_cast<unsigned char>((sent + i) * 7);
                int done = 0;
                // A full ring accepts part of the chunk or nothing, so the rest is offered again
                // until the consumer has made room.
                while (done < want)
                    done += ring.write(chunk + done, want - done);
                sent += want;
            }
        });
        std::thread consumer([&] {
            unsigned char chunk[61];
            int received = 0;
            while (received < total) {
                const int got = ring.read(chunk, sizeof chunk);
                // A mismatch is recorded and reading goes on: leaving early would keep the
                // producer spinning on a full ring, and its join would not return.
                for (int i = 0; i < got; ++i) {
                    if (chunk[i] != static_cast<unsigned char>((received + i) * 7))
                        failed = true;
                }
                received += got;
                const int level = ring.getReadAvail();
                if (level < 0 || level > ring.size())
                    failed = true;
            }
        });
        // Both joins come before the checks, because a failing QVERIFY returns at once and
        // destroying a joinable std::thread terminates the process.
        producer.join();
        consumer.join();
        QVERIFY(!failed);
        QCOMPARE(ring.getReadAvail(), 0);
    }
};

QTEST_APPLESS_MAIN(TestRingBuffer)
#include "tst_ringbuffer.moc"
