// scripts/run.sh and the stand-in service it starts, when a port they need is held by another
// program: a line that names the port and what to do, a non-zero exit, no traceback, and nothing
// left running.
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

class TestRunScript : public QObject
{
    Q_OBJECT

private:
    // A loopback port that nobody holds a moment ago.
    static quint16 freeUdpPort()
    {
        QUdpSocket probe;
        probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
        return probe.localPort();
    }

    struct Result {
        int exitCode = -1;
        QString errors;
    };

    static Result run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        Result result;
        // Nothing is built or started when a port is taken: a few seconds at most.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished(5000);
            result.errors = QStringLiteral("still running after 60 s: ");
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.errors += QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

private slots:
    void portTaken_data()
    {
        QTest::addColumn<bool>("serviceTaken");
        QTest::addColumn<bool>("stunTaken");
        QTest::newRow("service port") << true << false;
        QTest::newRow("STUN port") << false << true;
        QTest::newRow("both") << true << true;
    }

    void portTaken()
    {
        QFETCH(bool, serviceTaken);
        QFETCH(bool, stunTaken);
        QTcpServer service;
        QVERIFY(service.listen(QHostAddress::LocalHost, 0));
        QUdpSocket stun;
        QVERIFY(stun.bind(QHostAddress(QHostAddress::LocalHost), stunTaken ? 0 : freeUdpPort(), QUdpSocket::DontShareAddress));
        const QString servicePort = QString::number(service.serverPort());
        const QString stunPort = QString::number(stun.localPort());
        if (!stunTaken)
            stun.close();
        if (!serviceTaken)
            service.close();

        QTemporaryDir state;
        QVERIFY(state.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Whatever would start, a client that leaves at once: the run must not get that far.
        env.insert(QStringLiteral("TALLOWMERE_CLIENT"), QStringLiteral("/bin/true"));
        env.insert(QStringLiteral("TALLOWMERE_RUN_STATE"), state.path());
        env.insert(QStringLiteral("TALLOWMERE_RUN_PORT"), serviceTaken ? servicePort : QStringLiteral("0"));
        env.insert(QStringLiteral("TALLOWMERE_STUN_PORT"), stunPort);
        const Result result = run(QStringLiteral("bash"),
                                  {QStringLiteral(TALLOWMERE_SOURCE_DIR "/scripts/run.sh")}, env);

        QVERIFY2(result.exitCode > 0, qPrintable(QStringLiteral("exit %1: %2").arg(result.exitCode).arg(result.errors)));
        QVERIFY2(!result.errors.contains(QStringLiteral("Traceback")), qPrintable(result.errors));
        const QStringList named{serviceTaken ? servicePort : QString(), stunTaken ? stunPort : QString()};
        const QStringList remedies{serviceTaken ? QStringLiteral("TALLOWMERE_RUN_PORT=0") : QString(),
                                   stunTaken ? QStringLiteral("TALLOWMERE_STUN_PORT=") : QString()};
        for (int i = 0; i < 2; ++i) {
            if (named[i].isEmpty())
                continue;
            QVERIFY2(result.errors.contains(QStringLiteral("port %1 ").arg(named[i]))
                         && result.errors.contains(QStringLiteral("in use")),
                     qPrintable(result.errors));
            QVERIFY2(result.errors.contains(remedies[i]), qPrintable(result.errors));
        }
        // Nothing started behind the message: the ports that were free still are.
        if (!serviceTaken) {
            QTcpServer again;
            QVERIFY(again.listen(QHostAddress::LocalHost, quint16(servicePort.toUInt())));
        }
        if (!stunTaken) {
            QUdpSocket again;
            QVERIFY(again.bind(QHostAddress(QHostAddress::LocalHost), quint16(stunPort.toUInt())));
        }
    }

    // The stand-in service started by hand (or by run.sh when a port is taken in the moment
    // between its check and the start) says the same, for each of its ports.
    void serviceSaysWhichPort_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("service port") << QStringLiteral("--port");
        QTest::newRow("control port") << QStringLiteral("--control-port");
    }

    void serviceSaysWhichPort()
    {
        QFETCH(QString, option);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(holder.serverPort());
        QTemporaryDir state;
        QVERIFY(state.isValid());
        QStringList arguments{QStringLiteral(TALLOWMERE_SOURCE_DIR "/service/tallowmere_service.py"),
                              QStringLiteral("--state-dir"), state.path()};
        if (option == QLatin1String("--port"))
            arguments << option << port;
        else
            arguments << QStringLiteral("--port") << QStringLiteral("0") << option << port;
        const Result result = run(QStringLiteral("/usr/bin/python3"), arguments, QProcessEnvironment::systemEnvironment());
        QVERIFY2(result.exitCode > 0, qPrintable(result.errors));
        QVERIFY2(!result.errors.contains(QStringLiteral("Traceback")), qPrintable(result.errors));
        QVERIFY2(result.errors.contains(QStringLiteral("port %1 on 127.0.0.1 is in use").arg(port)), qPrintable(result.errors));
        QVERIFY2(result.errors.contains(option + QStringLiteral(" 0")), qPrintable(result.errors));
    }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_runscript.moc"
