// The recordings folder on the real file system: its listing, the watcher (a take written by the
// real recorder, a folder removed and made again), the guarded delete, and revealing the folder
// through a stand-in org.freedesktop.FileManager1 on this test's private session bus (no file
// manager runs here; the stand-in only records what it is asked to show).
#include "FileManager.h"
#include "FileManagerEntry.h"
#include "FileManagerStandIn.h"
#include "FileProvider.h"
#include "Logger.h"
#include "RecordingManager.h"
#include "platform/FolderRevealer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Creates or empties the file, then sets its length without writing data. A failed check returns
// from this helper only; the calling test is marked as failed but runs on.
void touch(const QString &path, qint64 bytes = 10)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QVERIFY(file.resize(bytes));
}

// Keeps the provider's own order, so comparing the result with a list checks sorting as well as
// content. Each entry must be a FileManagerEntry, as the cast is used unchecked.
QStringList names(const FileProvider &provider)
{
    QStringList list;
    for (QObject *object : provider.entries())
        list << qobject_cast<FileManagerEntry *>(object)->name();
    return list;
}
} // namespace

// Takes the addresses the desktop's default handler would be given.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name "open", so it has to stay a slot with a single QUrl
    // parameter.
    void open(const QUrl &url) { urls << url; }
};

// Each case works on real files and starts from the empty folder that init() makes. Changes seen
// by the watcher arrive through the event loop, so those checks use the QTRY_ macros, which keep
// polling while events are handled.
class TestFileManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt derives per-application paths and settings from these names, so they are set before
        // init() first asks for the folder.
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_filemanager"));
    }

    void init()
    {
        m_root = FileManager::folder(QStringLiteral("Recordings"));
        QFile::remove(m_root); // left as a plain file by a failed run of the unwritable case
        QDir(m_root).removeRecursively();
        // The sibling folder is outside m_root and is not covered by the removal above; the delete
        // cases create it.
        QDir(m_root + QStringLiteral("2")).removeRecursively();
        QVERIFY(QDir().mkpath(m_root));
    }

    void listsSoundFilesAndFoldersByName()
    {
        // Created out of order, with mixed case, so that the listing has to sort by itself.
        touch(m_root + QStringLiteral("/b take.wav"));
        touch(m_root + QStringLiteral("/A take.wav"));
        touch(m_root + QStringLiteral("/c take.aif"));
        touch(m_root + QStringLiteral("/upper.WAV"));
        touch(m_root + QStringLiteral("/long.aiff"));
        touch(m_root + QStringLiteral("/notes.txt"));
        touch(m_root + QStringLiteral("/.hidden.wav"));
        QVERIFY(QDir(m_root).mkdir(QStringLiteral("Older")));
        // A take far larger than memory: its size must come from the file system.
        touch(m_root + QStringLiteral("/d huge.wav"), qint64(5) * 1000 * 1000 * 1000);
        touch(m_root + QStringLiteral("/e 2500000.wav"), 2500000);

        FileManager manager;
        FileProvider *provider = manager.provider();
        QVERIFY(provider);
        QCOMPARE(provider->name(), QStringLiteral("Recordings"));
        QCOMPARE(manager.providers().size(), 1);
        // The order ignores case: by plain character codes "Older" would come before "b take.wav".
        // Only the endings .wav and .aif in lower case are listed, so upper.WAV, long.aiff,
        // notes.txt and the hidden file are left out.
        QCOMPARE(names(*provider), (QStringList{"A take.wav", "b take.wav", "c take.aif", "d huge.wav",
                                                "e 2500000.wav", "Older"}));
        const QList<QObject *> entries = provider->entries();
        auto *huge = qobject_cast<FileManagerEntry *>(entries.at(3));
        // Five thousand million bytes do not fit in 32 bits, so a size narrowed to int on the way
        // would show here.
        QCOMPARE(huge->size(), qint64(5) * 1000 * 1000 * 1000);
        QCOMPARE(huge->path(), m_root + QStringLiteral("/d huge.wav"));
        QVERIFY(huge->isFile());
        QCOMPARE(qobject_cast<FileManagerEntry *>(entries.at(4))->size() / 1000, 2500);
        auto *folder = qobject_cast<FileManagerEntry *>(entries.at(5));
        QVERIFY(!folder->isFile());
        // A folder reports 0, not the size the file system gives for the directory itself.
        QCOMPARE(folder->size(), 0);
    }

    void sizeFollowsAFileWrittenAfterItWasListed()
    {
        // A file copied in appears empty and is filled afterwards: no change of the folder follows.
        FileManager manager;
        FileProvider *provider = manager.provider();
        QFile file(m_root + QStringLiteral("/copied.wav"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QTRY_COMPARE(names(*provider), QStringList{"copied.wav"});
        // Looks the entry up again on each call, so no pointer is kept across a refresh of the
        // listing. The list must not be empty, which the wait above ensures.
        const auto firstSize = [provider] {
            return qobject_cast<FileManagerEntry *>(provider->entries().value(0))->size();
        };
        QCOMPARE(firstSize(), qint64(0));
        QCOMPARE(file.write(QByteArray(768000, 'x')), qint64(768000));
        // Closing flushes what QFile still buffers, so the full 768000 bytes are on disk before
        // the wait begins.
        file.close();
        QTRY_COMPARE(firstSize(), qint64(768000));
    }

    void openStaysInsideTheRoot()
    {
        QVERIFY(QDir(m_root).mkdir(QStringLiteral("Older")));
        touch(m_root + QStringLiteral("/Older/old.wav"));
        QTemporaryDir outside;
        touch(outside.path() + QStringLiteral("/secret.wav"));
        // The name lies inside the root but leads out of it, so a check of the path text alone
        // would let it through.
        QVERIFY(QFile::link(outside.path(), m_root + QStringLiteral("/escape")));

        FileProvider provider(nullptr, m_root);
        // The spies are attached after construction, so they count only what the open() calls
        // below cause.
        QSignalSpy pathChanges(&provider, &FileProvider::currentPathChanged);
        QSignalSpy entryChanges(&provider, &FileProvider::entriesChanged);
        // One attempt climbs out by its text, the other through the link. Both must leave the path
        // unchanged and emit nothing.
        provider.open(QStringLiteral("../.."));
        provider.open(QStringLiteral("escape"));
        QCOMPARE(provider.currentPath(), m_root);
        QCOMPARE(pathChanges.count(), 0);
        QCOMPARE(entryChanges.count(), 0);

        provider.open(QStringLiteral("Older"));
        QCOMPARE(provider.currentPath(), m_root + QStringLiteral("/Older"));
        QCOMPARE(names(provider), QStringList{"old.wav"});
        provider.home();
        QCOMPARE(provider.currentPath(), m_root);
        // The link is still listed although it cannot be opened; listing and opening follow
        // different rules.
        QCOMPARE(names(provider), (QStringList{"escape", "Older"}));
    }

    void followsTheFolderThroughRemovalAndATakeOfTheRecorder()
    {
        FileManager manager;
        FileProvider *provider = manager.provider();
        touch(m_root + QStringLiteral("/first.wav"));
        QTRY_COMPARE(names(*provider), QStringList{"first.wav"});

        // Removed by the user outside the program, then made again by the recorder's next take.
        QVERIFY(QDir(m_root).removeRecursively());
        // A file system watch ends with the directory it was set on, so the provider must notice
        // the loss and find the folder again when it reappears.
        QTRY_COMPARE(names(*provider), QStringList());
        RecordingManager recorder;
        recorder.setSampleRate(48000);
        // Switching on and off with no audio in between still makes a complete take, and its paths
        // are set when the second call returns.
        recorder.setRecording(true);
        recorder.setRecording(false);
        QVERIFY(!recorder.lastSoloFile().isEmpty());
        // One take writes two files, the solo and the session; the next check makes sure that
        // exactly one of them is the solo.
        QTRY_COMPARE(provider->entries().size(), 2);
        QCOMPARE(names(*provider).filter(QStringLiteral(" - Solo.wav")).size(), 1);
    }

    void takesOfTheSameSecondKeepDistinctNames()
    {
        RecordingManager recorder;
        recorder.setSampleRate(48000);
        // A set drops duplicates, so a reused name would leave fewer than the 6 paths that three
        // takes of two files give.
        QSet<QString> files;
        for (int i = 0; i < 3; ++i) {
            recorder.setRecording(true);
            recorder.setRecording(false);
            files << recorder.lastSoloFile() << recorder.lastSessionFile();
        }
        // A file that could not be saved would have put an empty path into the set.
        QVERIFY(!files.contains(QString()));
        QCOMPARE(files.size(), 6);
        for (const QString &file : files)
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    }

    void aTakeThatCannotBeWrittenIsReported()
    {
        // A plain file where the folder should be: nothing can be written below it, even as root.
        QVERIFY(QDir(m_root).removeRecursively());
        touch(m_root);
        RecordingManager recorder;
        recorder.setSampleRate(48000);
        QSignalSpy failures(&recorder, &RecordingManager::saveFailed);
        // The logger gathers text over all cases, so only what is added after this point may
        // count.
        const int logStart = m_logger.console().size();
        recorder.setRecording(true);
        recorder.setRecording(false);
        // The solo and the session file fail separately, and each one is reported.
        QCOMPARE(failures.count(), 2);
        QVERIFY(recorder.lastSoloFile().isEmpty());
        QVERIFY(recorder.lastSessionFile().isEmpty());
        QVERIFY(recorder.filename().isEmpty());
        QVERIFY(m_logger.console().mid(logStart).contains(QStringLiteral("RecordingManager - Could not save")));
        QFile::remove(m_root);
    }

    void removesOnlyFilesInsideTheFolder_data()
    {
        // Targets and survivors are relative to the parent of the Recordings folder. The survivor
        // must still exist after the attempt; an empty one means there is nothing more to check.
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("survivor");
        QTest::newRow("a take") << "Recordings/take.wav" << true << "";
        // These characters have a meaning in URLs, where # would start a fragment, so the name
        // must be handled as a plain path.
        QTest::newRow("a take named with # ? %") << "Recordings/a #1 ?100%.wav" << true << "";
        QTest::newRow("a take in a subfolder") << "Recordings/Older/old.wav" << true << "";
        QTest::newRow("missing") << "Recordings/gone.wav" << false << "Recordings/take.wav";
        QTest::newRow("the folder itself") << "Recordings" << false << "Recordings/take.wav";
        QTest::newRow("a subfolder") << "Recordings/Older" << false << "Recordings/Older/old.wav";
        // "Recordings2/other.wav" begins with the text "Recordings", so a prefix comparison that
        // ignores the separator would wrongly accept it.
        QTest::newRow("a sibling folder sharing the prefix") << "Recordings2/other.wav" << false
                                                             << "Recordings2/other.wav";
        // Here the text does begin with "Recordings/"; only resolving the ".." shows that the file
        // lies outside.
        QTest::newRow("a parent step out") << "Recordings/../Recordings2/other.wav" << false
                                           << "Recordings2/other.wav";
        // The link sits in the folder while the file it names does not, so the delete is refused.
        QTest::newRow("a link out of the folder") << "Recordings/link.wav" << false << "Recordings2/other.wav";
        QTest::newRow("through a linked folder") << "Recordings/outside/other.wav" << false
                                                 << "Recordings2/other.wav";
    }

    void removesOnlyFilesInsideTheFolder()
    {
        QFETCH(QString, target);
        QFETCH(bool, removed);
        QFETCH(QString, survivor);
        const QString base = QFileInfo(m_root).absolutePath() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/Older")));
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("2")));
        touch(m_root + QStringLiteral("/take.wav"));
        touch(m_root + QStringLiteral("/a #1 ?100%.wav"));
        touch(m_root + QStringLiteral("/Older/old.wav"));
        touch(m_root + QStringLiteral("2/other.wav"));
        QVERIFY(QFile::link(m_root + QStringLiteral("2/other.wav"), m_root + QStringLiteral("/link.wav")));
        QVERIFY(QFile::link(m_root + QStringLiteral("2"), m_root + QStringLiteral("/outside")));

        FileProvider provider(nullptr, m_root);
        QSignalSpy failures(&provider, &FileProvider::removeFailed);
        const int logStart = m_logger.console().size();
        QCOMPARE(provider.removeFile(base + target), removed);
        // A refused target must still be there, except for gone.wav, which never existed. For
        // links exists() looks at the file they lead to, so this also shows that the linked file
        // was spared.
        QCOMPARE(QFileInfo::exists(base + target), !removed && !target.contains(QStringLiteral("gone")));
        if (!survivor.isEmpty())
            QVERIFY(QFileInfo::exists(base + survivor));
        // Each refusal emits removeFailed exactly once, and a successful delete does not emit it.
        QCOMPARE(failures.count(), removed ? 0 : 1);
        const QString log = m_logger.console().mid(logStart);
        QVERIFY2(log.contains(removed ? QStringLiteral("FileProvider - Deleted")
                                      : QStringLiteral("FileProvider - Could not delete")),
                 qPrintable(log));
        if (removed)
            QTRY_VERIFY(!names(provider).contains(QFileInfo(target).fileName()));
    }

    void revealsTheFolderThroughTheFileManagerService()
    {
        FileManagerStandIn fake;
        QVERIFY2(fake.start(), "no session bus: run under scripts/test-env.sh");

        FileManager manager;
        QSignalSpy finished(manager.revealer(), &FolderRevealer::finished);
        manager.openContainingFolder();
        // The answer comes back over the bus, so the event loop has to run, here for at most five
        // seconds.
        QVERIFY(finished.wait(5000));
        // The second argument tells the two routes apart: true when the service took the request,
        // false when the default handler was used.
        QCOMPARE(finished.first().at(1).toBool(), true);
        QCOMPARE(fake.shown(), QStringList{QUrl::fromLocalFile(m_root).toString()});
        // Three slashes mean an empty host followed by an absolute path.
        QVERIFY(fake.shown().first().startsWith(QStringLiteral("file:///")));

        // A folder that is gone stays gone: nothing is asked and nothing is made.
        QVERIFY(QDir(m_root).removeRecursively());
        manager.openContainingFolder();
        // Waits half a second to prove that nothing happens; wait() returns true only for a new
        // signal.
        QVERIFY(!finished.wait(500));
        QVERIFY(!QFileInfo::exists(m_root));
        QCOMPARE(fake.shown().size(), 1);

        fake.stop();
    }

    void withoutAFileManagerTheDefaultHandlerOpensTheFolder()
    {
        // A precondition: with a file manager on the bus, the fallback would not be reached.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.FileManager1")));
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        // In a URL these characters must be escaped (# as %23, ? as %3F, % as %25), so the name
        // shows whether the path survives the way there and back.
        const QString folder = m_root + QStringLiteral("/a #1 ?100%");
        QVERIFY(QDir().mkpath(folder));
        FolderRevealer revealer;
        QSignalSpy finished(&revealer, &FolderRevealer::finished);
        revealer.reveal(folder);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().at(1).toBool(), false);
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(folder)});
        QCOMPARE(catcher.urls.first().toLocalFile(), folder);
        // The handler applies to the whole process while the catcher lives only in this case, so
        // it is taken out again here.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

private:
    // Lives as long as the test object, so its console text grows from case to case.
    Logger m_logger;
    // Path of the Recordings folder without a trailing slash; appending "2" therefore names the
    // sibling folder.
    QString m_root;
};

// QDesktopServices belongs to Qt Gui, so this test needs more than a core application.
QTEST_MAIN(TestFileManager)
#include "tst_filemanager.moc"
