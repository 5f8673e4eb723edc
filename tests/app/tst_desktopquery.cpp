/*
 * Runs real commands through DesktopQuery::readOutput() and checks that only a tool that succeeds
 * in time yields text, while failures and timeouts yield an empty string.
 */
#include "platform/DesktopQuery.h"

#include <QElapsedTimer>
#include <QTest>

class TestDesktopQuery : public QObject
{
    Q_OBJECT

private slots:
    void readOutput_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "sh" << QStringList{ "-c", "printf 'prefer-dark'" } << "prefer-dark";
        // The doubled backslash leaves \000 for the shell's printf, which writes a zero byte.
        QTest::newRow("cut at the first zero byte") << "sh" << QStringList{ "-c", "printf 'true\\000garbage'" } << "true";
        QTest::newRow("missing tool") << "tallowmere-no-such-tool" << QStringList{} << QString();
        // The text was printed, but the exit status of 1 discards it.
        QTest::newRow("tool fails") << "sh" << QStringList{ "-c", "echo dark; exit 1" } << QString();
        // Sleeps far beyond the 1000 ms limit passed below.
        QTest::newRow("tool hangs") << "sh" << QStringList{ "-c", "sleep 30" } << QString();
    }

    void readOutput()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(DesktopQuery::readOutput(program, arguments, 1000), expected);
        // A stuck desktop service never holds start-up for long.
        QVERIFY(clock.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TestDesktopQuery)
#include "tst_desktopquery.moc"
