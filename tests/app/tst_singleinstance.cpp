#include "QtLocalPeer.h"
#include "QtLockedFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The instance id both processes agree on; a path, as the executable's would be.
static const QString kAppId = QStringLiteral("/opt/tallowmere-test/bin/Tallowmere-Test");

// Child-process roles, selected by the first argument.
static int runChild(const QString &role, const QString &arg)
{
    QtLocalPeer peer(nullptr, kAppId);
    if (role == QLatin1String("--is-client"))
        return peer.isClient() ? 10 : 20;
    if (role == QLatin1String("--send"))
        return peer.sendMessage(arg, 5000) ? 0 : 1;
    return 2;
}

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    QProcess *child(const QStringList &args)
    {
        auto *process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QCoreApplication::applicationFilePath(), args);
        return process;
    }

    // Connects by hand and writes raw bytes, the way a broken or hostile client would.
    static QLocalSocket *rawClient(QtLocalPeer &peer, const QByteArray &bytes)
    {
        auto *socket = new QLocalSocket;
        socket->connectToServer(peer.socketPath());
        if (!socket->waitForConnected(2000))
            return socket;
        if (!bytes.isEmpty()) {
            socket->write(bytes);
            socket->waitForBytesWritten(2000);
        }
        return socket;
    }

    static uint modeOf(const QString &path)
    {
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return 07777u; // a missing file fails every mode check
        return st.st_mode & 07777u;
    }

    static QByteArray frame(quint32 length, const QByteArray &payload)
    {
        QByteArray out(4, '\0');
        qToBigEndian<quint32>(length, out.data());
        return out + payload;
    }

private slots:
    void socketName_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QString>("expected");
        // Prefix: last path component, letters only, first six. Checksum: X.25 CRC of the id.
        const QByteArray a = QByteArrayLiteral("/usr/bin/tallowmere");
        const QByteArray b = QByteArrayLiteral("/x/My-App 2.0");
        QTest::newRow("plain") << QString::fromLatin1(a) << 1000u
            << QStringLiteral("qtsingleapp-tallow-%1-3e8").arg(qChecksum(a.constData(), uint(a.size())), 0, 16);
        QTest::newRow("symbols dropped") << QString::fromLatin1(b) << 0u
            << QStringLiteral("qtsingleapp-MyApp-%1-0").arg(qChecksum(b.constData(), uint(b.size())), 0, 16);
    }

    void socketName()
    {
        QFETCH(QString, id);
        QFETCH(uint, uid);
        QFETCH(QString, expected);
        QCOMPARE(QtLocalPeer::socketNameFor(id, uid), expected);
    }

    void checksumIsX25()
    {
        // The standard check value of the X.25 CRC.
        QCOMPARE(qChecksum("123456789", 9), quint16(0x906E));
    }

    void socketLivesInPrivateRuntimeDirectory()
    {
        // A permissive umask, so that only the peer's own care keeps the files private.
        const mode_t umaskBefore = ::umask(022);
        QtLocalPeer peer(nullptr, kAppId);
        QVERIFY(!peer.isClient());
        ::umask(umaskBefore);
        const QString dir = QtLocalPeer::runtimeDirectory();
        QCOMPARE(QFileInfo(peer.socketPath()).absolutePath(), dir);
        if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            QCOMPARE(dir, QFileInfo(qEnvironmentVariable("XDG_RUNTIME_DIR")).absoluteFilePath());
        QCOMPARE(modeOf(dir), 0700u);
        // Nobody else may read the lock file or connect to the socket.
        QCOMPARE(modeOf(peer.lockFilePath()) & 077, 0u);
        QCOMPARE(modeOf(peer.socketPath()) & 077, 0u);
    }

    void fallbackFolderMustBePrivate_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("usable");
        QTest::newRow("made fresh") << "none" << true;
        QTest::newRow("ours, private") << "private" << true;
        QTest::newRow("ours, open to others") << "open" << false;
        QTest::newRow("another user's") << "foreign" << false;
        QTest::newRow("a planted link") << "link" << false;
    }

    void fallbackFolderMustBePrivate()
    {
        QFETCH(QString, setup);
        QFETCH(bool, usable);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString folder = tmp.filePath(QStringLiteral("tallowmere-") + QString::number(::getuid(), 16));
        const QByteArray path = QFile::encodeName(folder);
        if (setup == QLatin1String("private") || setup == QLatin1String("open") || setup == QLatin1String("foreign"))
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
        if (setup == QLatin1String("open"))
            QCOMPARE(::chmod(path.constData(), 0777), 0);
        if (setup == QLatin1String("foreign")) {
            if (::getuid() != 0)
                QSKIP("handing a folder to another user needs root");
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        }
        if (setup == QLatin1String("link")) {
            // The link leads to a private folder of ours: only being a link makes it unusable.
            QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("elsewhere")));
            QCOMPARE(::chmod(QFile::encodeName(tmp.filePath(QStringLiteral("elsewhere"))).constData(), 0700), 0);
            QVERIFY(QFile::link(tmp.filePath(QStringLiteral("elsewhere")), folder));
        }

        // No usable runtime directory: none is set, and the one Qt would make in the temporary
        // directory is blocked by a file. The peer falls back to a folder of its own there.
        const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray tmpBefore = qgetenv("TMPDIR");
        const struct passwd *user = ::getpwuid(::getuid());
        QVERIFY(user);
        QFile blocker(tmp.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(user->pw_name)));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        QVERIFY(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).isEmpty());
        auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", runtimeBefore);
            qputenv("TMPDIR", tmpBefore);
        });

        if (!usable) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is not a private folder")));
            QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::lock(): file is not opened");
        }
        QtLocalPeer peer(nullptr, kAppId);
        if (usable) {
            QVERIFY(!peer.isClient());
            QCOMPARE(QFileInfo(peer.lockFilePath()).absolutePath(), folder);
            QCOMPARE(modeOf(folder), 0700u);
        } else {
            // No lock in a folder someone else controls: the launch counts as a second one.
            QVERIFY(peer.isClient());
            QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty());
        }
    }

    void secondProcessIsClientAndWakesFirst()
    {
        QtLocalPeer peer(nullptr, kAppId);
        QVERIFY(!peer.isClient());
        QVERIFY(!peer.isClient()); // asking again keeps the role

        QProcess *check = child({ QStringLiteral("--is-client") });
        QVERIFY(check->waitForFinished(10000));
        QCOMPARE(check->exitCode(), 10);

        QSignalSpy received(&peer, &QtLocalPeer::messageReceived);
        QProcess *sender = child({ QStringLiteral("--send"), QStringLiteral("Wake up") });
        QVERIFY(received.wait(5000));
        QCOMPARE(received.takeFirst().at(0).toString(), QStringLiteral("Wake up"));
        // The sender saw "ack" once the event loop let the reply go out.
        QTRY_VERIFY_WITH_TIMEOUT(sender->state() == QProcess::NotRunning, 5000);
        QCOMPARE(sender->exitCode(), 0);
    }

    void sendWithoutRunningInstanceTakesOver()
    {
        {
            QtLocalPeer peer(nullptr, kAppId);
            // Nobody holds the lock: this peer becomes the instance and reports no delivery.
            QVERIFY(!peer.sendMessage(QStringLiteral("Wake up"), 1000));
            QVERIFY(!peer.isClient());
        }
        // The lock went with the peer: the next one is the instance again.
        QtLocalPeer next(nullptr, kAppId);
        QVERIFY(!next.isClient());
    }

    void staleSocketFileIsReplaced()
    {
        QString path;
        {
            QtLocalPeer probe(nullptr, kAppId);
            path = probe.socketPath();
        }
        // A socket file left by an instance that died without cleaning up.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        QtLocalPeer peer(nullptr, kAppId);
        QVERIFY(!peer.isClient());
        QSignalSpy received(&peer, &QtLocalPeer::messageReceived);
        QProcess *sender = child({ QStringLiteral("--send"), QStringLiteral("Wake up") });
        QVERIFY(received.wait(5000));
        QVERIFY(sender->waitForFinished(5000));
    }

    void hostileClientsNeverFreezeOrDeliver_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("silent") << QByteArray();
        QTest::newRow("half a header") << QByteArray("\0\0", 2);
        QTest::newRow("oversized length") << frame(0x7FFFFFFFu, QByteArrayLiteral("x"));
        QTest::newRow("just over the cap") << frame(QtLocalPeer::MaxMessageLength + 1, QByteArray(16, 'y'));
        // Everything it announced arrives: only the cap, not the deadline, keeps it out.
        QTest::newRow("whole message over the cap")
            << frame(QtLocalPeer::MaxMessageLength + 1, QByteArray(int(QtLocalPeer::MaxMessageLength) + 1, 'y'));
        QTest::newRow("payload stops early") << frame(7, QByteArrayLiteral("Wak"));
    }

    void hostileClientsNeverFreezeOrDeliver()
    {
        QFETCH(QByteArray, bytes);
        QtLocalPeer peer(nullptr, kAppId);
        QVERIFY(!peer.isClient());
        QSignalSpy received(&peer, &QtLocalPeer::messageReceived);

        QScopedPointer<QLocalSocket> bad(rawClient(peer, bytes));
        QVERIFY(bad->state() == QLocalSocket::ConnectedState);

        // While the bad client hangs on, a proper wake-up still gets through at once: the event
        // loop is not stuck in a blocking read.
        QElapsedTimer clock;
        clock.start();
        QProcess *sender = child({ QStringLiteral("--send"), QStringLiteral("Wake up") });
        QVERIFY(received.wait(4000));
        QVERIFY(clock.elapsed() < 4000);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Wake up"));
        QVERIFY(sender->waitForFinished(5000));
        QCOMPARE(sender->exitCode(), 0);

        // The bad connection is dropped by its deadline and never delivers anything.
        QTRY_VERIFY_WITH_TIMEOUT(bad->state() == QLocalSocket::UnconnectedState,
                                 QtLocalPeer::ReceiveDeadlineMs + 2000);
        QTest::qWait(200);
        QCOMPARE(received.count(), 1);
    }

    void lockedFileRefusesTruncateAndTracksMode()
    {
        const QString path = QtLocalPeer::runtimeDirectory() + QStringLiteral("/lockfile-test");
        QtLP_Private::QtLockedFile file(path);
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::lock(): file is not opened");
        QVERIFY(!file.lock(QtLP_Private::QtLockedFile::WriteLock, false));
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::open(): Truncate mode not allowed.");
        QVERIFY(!file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.lock(QtLP_Private::QtLockedFile::ReadLock, false));
        QCOMPARE(file.lockMode(), QtLP_Private::QtLockedFile::ReadLock);
        QVERIFY(file.lock(QtLP_Private::QtLockedFile::WriteLock, false));
        QCOMPARE(file.lockMode(), QtLP_Private::QtLockedFile::WriteLock);
        QVERIFY(file.lock(QtLP_Private::QtLockedFile::NoLock));
        QVERIFY(!file.isLocked());
        QVERIFY(file.unlock());
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && (std::strcmp(argv[1], "--is-client") == 0 || std::strcmp(argv[1], "--send") == 0))
        return runChild(QString::fromLocal8Bit(argv[1]), argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString());
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
