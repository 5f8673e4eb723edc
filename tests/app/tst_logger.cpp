/*
 * Exercises the Logger's console: how lines are appended, how changes are announced, and what
 * concurrent writers and late callers may rely on. Announcements are delayed and merged, so tests
 * that count them keep the event loop running with timed waits. The text itself is readable at
 * once.
 */
#include "Logger.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <vector>

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void silentConsoleNeverAnnounces()
    {
        Logger logger;
        QSignalSpy spy(&logger, &Logger::consoleChanged);
        // qWait() processes events, so an announcement timer would get its chance to fire.
        QTest::qWait(1300);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(logger.console(), QString());
    }

    void burstIsAnnouncedOnce()
    {
        Logger logger;
        QSignalSpy spy(&logger, &Logger::consoleChanged);
        logger.setConsole(QStringLiteral("one"));
        // An empty string still adds a line, which gives the blank one in the expected text.
        logger.setConsole(QString());
        logger.setConsole(QStringLiteral("three"));
        QVERIFY(spy.wait(1500));
        // wait() returns at the first signal; this second wait would catch a late duplicate.
        QTest::qWait(1200);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(logger.console(), QStringLiteral("one\n\nthree\n"));
    }

    void propertyWriteAppends()
    {
        Logger logger;
        logger.setConsole(QStringLiteral("first"));
        // Writing the property appends instead of replacing, so what is read back differs from
        // what was written.
        QVERIFY(logger.setProperty("console", QStringLiteral("second")));
        QCOMPARE(logger.property("console").toString(), QStringLiteral("first\nsecond\n"));
    }

    void concurrentWritersKeepLinesWhole()
    {
        Logger logger;
        const int threads = 4;
        const int lines = 2000;
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value, as the loop changes it before the workers
            // start.
            workers.push_back(QThread::create([&logger, t] {
                for (int i = 0; i < lines; ++i)
                    logger.setConsole(QStringLiteral("T%1 line %2 end").arg(t).arg(i));
            }));
        }
        for (QThread *w : workers)
            w->start();
        // All the writers have to finish before the text is read and before the logger they refer
        // to goes out of scope.
        for (QThread *w : workers) {
            w->wait();
            delete w;
        }
        // The final newline would otherwise leave an empty last element. 4 threads of 2000 lines
        // make 8000.
        const QStringList all = logger.console().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(all.size(), threads * lines);
        // Holds the line number expected next from each thread. Lines of different threads may
        // interleave freely.
        std::vector<int> next(threads, 0);
        for (const QString &line : all) {
            const QStringList parts = line.split(QLatin1Char(' '));
            QCOMPARE(parts.size(), 4);
            QCOMPARE(parts.at(3), QStringLiteral("end"));
            const int t = parts.at(0).mid(1).toInt();
            // Each writer's lines keep their order.
            QCOMPARE(parts.at(2).toInt(), next[t]++);
        }
    }

    void instanceOutlivesDestruction()
    {
        {
            Logger logger;
            QCOMPARE(Logger::instance(), &logger);
        }
        // Logging after the console went away must land somewhere harmless.
        Logger *fallback = Logger::instance();
        // With no Logger alive, instance() must still return a usable object, and one that starts
        // empty, as the exact text below requires.
        QVERIFY(fallback);
        fallback->setConsole(QStringLiteral("late"));
        QCOMPARE(fallback->console(), QStringLiteral("late\n"));
    }
};

QTEST_MAIN(TestLogger)
#include "tst_logger.moc"
