#include "CredentialStore.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "ServerClient.h"
#include "StandInService.h"
#include "User.h"
#include "UserManager.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Sign-in, sign-up, recovery, sign-out and the profile against the stand-in service over real
// TLS on loopback, with the token kept in a real Secret Service (gnome-keyring, started by
// scripts/test-env.sh). A "restart" runs this test program again as a child process that signs in
// and exits; the parent then restores the sign-in from the keyring.
namespace {

// Its presence makes the program a child, and its value picks the kind: "untrusted" and "nostore"
// have their own paths in runChild(), and another value, such as the "1" of the restart test,
// gives the ordinary sign-in.
const char *const kChildMode = "TST_USERMANAGER_CHILD";

// The store answers through a callback, so this spins the event loop for up to 10 s until the
// callback has run. A timeout yields "<no answer>" rather than an empty string. A check that the
// entry is empty therefore also proves that the store replied.
QString readStore()
{
    CredentialStore store;
    QString value;
    bool done = false;
    store.read(UserManager::tokenKey(), [&](const QString &v) {
        value = v;
        done = true;
    });
    return QTest::qWaitFor([&done] { return done; }, 10000) ? value : QStringLiteral("<no answer>");
}

// The store object has to outlive the wait, since the write finishes later. Each poll calls
// readStore(), which waits up to 10 s itself, so the outer 10 s is not a strict bound. Writing an
// empty string is how init() makes the entry read as empty.
void writeStore(const QString &value)
{
    CredentialStore store;
    store.write(UserManager::tokenKey(), value);
    // Writes are not reported; wait until a read sees the value (callers check what they read).
    static_cast<void>(QTest::qWaitFor([&value] { return readStore() == value; }, 10000));
}

// The child program: signs in with the given account, waits for the account reply and for the
// credential store to have the token, then exits 0 (or 1 on failure). It prints the log console.
// The child program for a service whose certificate the client was not told to trust: tries to
// sign in and to open the signalling channel, and prints what happened.
int runUntrustedChild()
{
    UserManager manager;
    QSignalSpy errors(&manager, &UserManager::error);
    manager.signin(qEnvironmentVariable("TST_EMAIL"), qEnvironmentVariable("TST_PASSWORD"));
    // The channel is tried beside the sign-in, so both ways to the service meet the untrusted
    // certificate. The user id and token are dummies, as the connection is expected to fail before
    // they matter.
    NetworkManager network;
    QSignalSpy connected(&network, &NetworkManager::connected);
    network.open(QStringLiteral("u"), QStringLiteral("t"));
    // The wait ends with the first sign-in error, and the further second gives the channel time to
    // connect if it wrongly could. Without an error the printed text is empty, and the parent's
    // search for "error=You are offline" fails.
    static_cast<void>(QTest::qWaitFor([&errors] { return !errors.isEmpty(); }, 15000));
    QTest::qWait(1000);
    QTextStream(stdout) << "error=" << (errors.isEmpty() ? QString() : errors.at(0).at(0).toString())
                        << "\nconnected=" << connected.count() << "\n";
    // The status is 0 whatever happened: the parent judges this mode by the two printed lines.
    return 0;
}

int runChild()
{
    if (qEnvironmentVariable(kChildMode) == QLatin1String("untrusted"))
        return runUntrustedChild();
    UserManager manager;
    QSignalSpy changed(&manager, &Manager::userChanged);
    manager.signin(qEnvironmentVariable("TST_EMAIL"), qEnvironmentVariable("TST_PASSWORD"));
    static_cast<void>(QTest::qWaitFor([&changed] { return !changed.isEmpty(); }, 15000));
    // The wait's own result is dropped, because a timeout and a refused sign-in look the same
    // here: no user is set.
    const bool signedIn = manager.user() != nullptr;
    if (qEnvironmentVariable(kChildMode) == QLatin1String("nostore")) {
        // No Secret Service: give the store time to fail, then report what happened.
        QTest::qWait(2000);
        // The token has to be the first line, since withoutSecretServiceNothingIsKept() cuts it
        // out of there. The log follows, so that the parent can search it for the same token.
        QTextStream(stdout) << "token=" << manager.token() << "\n" << Logger::instance()->console();
        return signedIn ? 0 : 1;
    }
    // Keychain jobs finish asynchronously; the process may only end once the token is kept.
    static_cast<void>(QTest::qWaitFor([&manager] { return readStore() == manager.token(); }, 15000));
    QTextStream(stdout) << Logger::instance()->console();
    // Both conditions are needed: after a failed sign-in an empty store would equal an empty
    // token, and the comparison alone would report success.
    return signedIn && readStore() == manager.token() ? 0 : 1;
}

} // namespace

class TestUserManager : public QObject
{
    Q_OBJECT

private:
    // One service runs for all the tests, so accounts created in one test stay known to it in the
    // later ones. init() clears its routes and its request log, not its accounts.
    StandInService m_service;
    // The id the service gave Ann's account, set once in initTestCase(). Tests compare it with the
    // id the manager publishes.
    QString m_userId;
    const QString m_email = QStringLiteral("ann@example.org");
    const QString m_password = QStringLiteral("correct horse");
    // Made in init() and deleted in cleanup(). The QPointer turns null with the deletion, so no
    // dangling pointer is left between two tests.
    QPointer<UserManager> m_manager;

    // Builds a route for StandInService::addRoute(). The path and action are inserted last, so
    // they win over equal keys in extra. For example, "/auth/signin", "fail" and {status: 500}
    // give {"action":"fail","path":"/auth/signin","status":500}.
    static QJsonObject rule(const QString &path, const QString &action, const QJsonObject &extra = QJsonObject())
    {
        QJsonObject r = extra;
        r.insert(QStringLiteral("path"), path);
        r.insert(QStringLiteral("action"), action);
        return r;
    }

    // Signs in with Ann's account and waits up to 10 s for the first userChanged. The loop is
    // written out because the QTRY macros return without a value when they fail, which a bool
    // function cannot do. The result is the state after the wait, so a manager that already had a
    // user would give true without a new signal.
    bool signIn()
    {
        QSignalSpy changed(m_manager.data(), &Manager::userChanged);
        m_manager->signin(m_email, m_password);
        QElapsedTimer clock;
        clock.start();
        while (changed.isEmpty() && clock.elapsed() < 10000)
            QTest::qWait(20);
        return m_manager->user() != nullptr;
    }

    // The environment of a run of this test's executable as a child in the given mode, signing
    // in with the test's account.
    QProcessEnvironment childEnvironment(const QString &mode) const
    {
        // Taken at the time of the call, so the child inherits what this process has set by then.
        // Callers adjust the result: the untrusted test takes TALLOWMERE_SERVICE_CA out, and the
        // one without a store redirects the bus and the home directories.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildMode), mode);
        env.insert(QStringLiteral("TST_EMAIL"), m_email);
        env.insert(QStringLiteral("TST_PASSWORD"), m_password);
        return env;
    }

    // Runs the child with that environment, its errors passed through; false when it did not end.
    static bool runChildProcess(QProcess &child, const QProcessEnvironment &env)
    {
        child.setProcessEnvironment(env);
        // Standard output is not forwarded, so that the caller can read the child's report from
        // it.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        // This blocks without running the event loop of this thread. True means that the child
        // ended within 30 s, which a crash does too, so callers go on to check the exit code or
        // the output.
        return child.waitForFinished(30000);
    }

    // The newest recorded request for the path, or an empty object when there is none, as last()
    // must not be called on an empty array. Checks on its body or headers then fail as ordinary
    // comparisons.
    QJsonObject lastRequestTo(const QString &path)
    {
        const QJsonArray log = m_service.requestsTo(path);
        return log.isEmpty() ? QJsonObject() : log.last().toObject();
    }

private slots:
    void initTestCase()
    {
        // The service must be up before the client is configured for it, and both come before
        // init() makes the first UserManager. If a check fails here, Qt Test runs none of the test
        // functions.
        QVERIFY(m_service.start());
        m_service.configureClient();
        m_userId = m_service.createUser(QStringLiteral("Ann"), m_email, m_password);
        QVERIFY(!m_userId.isEmpty());
    }

    void init()
    {
        // The manager is created last, so that it meets an empty store and a service without
        // special routes. The request log is emptied too, because some tests count from zero, such
        // as the one that expects a single request after start().
        m_service.clearRoutes();
        writeStore(QString());
        m_service.clearRequests();
        m_manager = new UserManager;
    }

    void cleanup()
    {
        // cleanup() also runs after a failed test, and the log is printed for that case alone.
        // Deleting the manager is harmless even if init() stopped before making one, as deleting
        // null does nothing.
        if (QTest::currentTestFailed())
            qInfo("Log console:\n%s", qPrintable(Logger::instance()->console()));
        delete m_manager;
    }

    void signinStatusTexts_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        // An empty route means that none is added, and the service answers by its own rules. The
        // other rows force a status or a dropped connection, so the text shown for it is tested
        // apart from the service's logic.
        const QJsonObject none;
        auto fail = [](int status) {
            return rule(QStringLiteral("/auth/signin"), QStringLiteral("fail"), {{QStringLiteral("status"), status}});
        };
        QTest::newRow("empty fields reach the service: 400") << none << "" << "" << "Please review all form fields";
        QTest::newRow("wrong password: 401") << none << m_email << "wrong" << "Invalid credentials";
        QTest::newRow("offline") << rule(QStringLiteral("/auth/signin"), QStringLiteral("drop")) << m_email
                                 << m_password << "You are offline";
        QTest::newRow("403") << fail(403) << m_email << m_password << "Unknown error";
        QTest::newRow("404") << fail(404) << m_email << m_password << "Invalid request";
        QTest::newRow("500") << fail(500) << m_email << m_password << "Server error";
        QTest::newRow("418") << fail(418) << m_email << m_password << "Unknown error";
    }

    void signinStatusTexts()
    {
        QFETCH(QJsonObject, route);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, text);
        if (!route.isEmpty())
            m_service.addRoute(route);
        // The spies are attached before signin(), because logging switches on within that call: it
        // is checked on the very next line. One change to true and one back to false make the two
        // loggingChanged signals counted below.
        QSignalSpy errors(m_manager.data(), &UserManager::error);
        QSignalSpy logging(m_manager.data(), &UserManager::loggingChanged);
        m_manager->signin(email, password);
        QVERIFY(m_manager->logging());
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
        QCOMPARE(errors.at(0).at(0).toString(), text);
        QVERIFY(!m_manager->logging());
        QCOMPARE(logging.count(), 2);
        QCOMPARE(m_manager->user(), nullptr);
        QCOMPARE(readStore(), QString());

        const QJsonObject entry = lastRequestTo(QStringLiteral("/auth/signin"));
        // Parsed objects are compared, so the order of the keys does not matter, while a missing
        // or additional key fails the test.
        QCOMPARE(QJsonDocument::fromJson(StandInService::body(entry)).object(),
                 (QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password},
                              {QStringLiteral("os"), QStringLiteral("linux")}}));
        QVERIFY(!StandInService::hasHeader(entry, "Authorization"));
    }

    void signupStatusTexts_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("info");
        auto fail = [](int status) {
            return rule(QStringLiteral("/auth/signup"), QStringLiteral("fail"), {{QStringLiteral("status"), status}});
        };
        // Each row fills either the error or the info column and leaves the other empty, since a
        // sign-up is to end with exactly one of the two signals.
        QTest::newRow("new account") << QJsonObject() << "bob@example.org" << "" << "Check your email";
        QTest::newRow("taken address: 400") << QJsonObject() << m_email << "Please review all form fields" << "";
        QTest::newRow("offline") << rule(QStringLiteral("/auth/signup"), QStringLiteral("drop")) << "c@example.org"
                                 << "You are offline" << "";
        QTest::newRow("401") << fail(401) << "d@example.org" << "Invalid credentials" << "";
        QTest::newRow("404") << fail(404) << "d@example.org" << "Invalid request" << "";
        QTest::newRow("500") << fail(500) << "d@example.org" << "Server error" << "";
        QTest::newRow("409") << fail(409) << "d@example.org" << "Unknown error" << "";
    }

    void signupStatusTexts()
    {
        QFETCH(QJsonObject, route);
        QFETCH(QString, email);
        QFETCH(QString, error);
        QFETCH(QString, info);
        if (!route.isEmpty())
            m_service.addRoute(route);
        QSignalSpy errors(m_manager.data(), &UserManager::error);
        QSignalSpy infos(m_manager.data(), &UserManager::info);
        m_manager->signup(QStringLiteral("Bob"), email, QStringLiteral("pw"));
        QVERIFY(m_manager->logging());
        // The sum lets one wait cover both outcomes: whichever signal comes first ends it. The two
        // comparisons below then tell which it was, with the absent one standing as an empty
        // string.
        QTRY_COMPARE_WITH_TIMEOUT(errors.count() + infos.count(), 1, 10000);
        QCOMPARE(errors.isEmpty() ? QString() : errors.at(0).at(0).toString(), error);
        QCOMPARE(infos.isEmpty() ? QString() : infos.at(0).at(0).toString(), info);
        QVERIFY(!m_manager->logging());
        // A sign-up never signs in.
        QTest::qWait(200);
        QCOMPARE(m_manager->user(), nullptr);
        QCOMPARE(QJsonDocument::fromJson(StandInService::body(lastRequestTo(QStringLiteral("/auth/signup")))).object(),
                 (QJsonObject{{QStringLiteral("name"), QStringLiteral("Bob")}, {QStringLiteral("email"), email},
                              {QStringLiteral("password"), QStringLiteral("pw")}}));
    }

    void recoveryTexts_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("info");
        QTest::newRow("sent") << QJsonObject() << "" << "Email sent to  ann@example.org ";
        QTest::newRow("service error") << rule(QStringLiteral("/auth/recover"), QStringLiteral("fail"),
                                               {{QStringLiteral("status"), 400}})
                                       << "Failed to process request" << "";
        QTest::newRow("offline") << rule(QStringLiteral("/auth/recover"), QStringLiteral("drop"))
                                 << "Failed to process request" << "";
    }

    void recoveryTexts()
    {
        QFETCH(QJsonObject, route);
        QFETCH(QString, error);
        QFETCH(QString, info);
        if (!route.isEmpty())
            m_service.addRoute(route);
        QSignalSpy errors(m_manager.data(), &UserManager::error);
        QSignalSpy infos(m_manager.data(), &UserManager::info);
        // The address goes out and comes back exactly as typed, spaces included.
        m_manager->recover(QStringLiteral(" ann@example.org "));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count() + infos.count(), 1, 10000);
        QCOMPARE(errors.isEmpty() ? QString() : errors.at(0).at(0).toString(), error);
        QCOMPARE(infos.isEmpty() ? QString() : infos.at(0).at(0).toString(), info);
        // The raw bytes are compared, not the parsed object, so this also fixes the compact form
        // of the body.
        QCOMPARE(StandInService::body(lastRequestTo(QStringLiteral("/auth/recover"))),
                 QByteArray(R"({"email":" ann@example.org "})"));
    }

    void signinPublishesTheAccountAndKeepsTheToken()
    {
        QSignalSpy infos(m_manager.data(), &UserManager::info);
        QVERIFY(signIn());
        User *user = m_manager->user();
        QCOMPARE(user->id(), m_userId);
        QCOMPARE(user->name(), QStringLiteral("Ann"));
        QCOMPARE(user->email(), m_email);
        QCOMPARE(user->company(), QString());
        QVERIFY(!m_manager->token().isEmpty());
        QCOMPARE(user->token(), m_manager->token());
        QCOMPARE(ServerClient::instance()->token(), m_manager->token());
        // The store is written asynchronously, so the entry may lag behind the published user and
        // has to be polled. The checks before this one need no wait, because the token is already
        // in place when signIn() returns.
        QTRY_COMPARE_WITH_TIMEOUT(readStore(), m_manager->token(), 10000);
        QCOMPARE(StandInService::header(lastRequestTo(QStringLiteral("/me")), "Authorization"),
                 QByteArray("Bearer ") + m_manager->token().toUtf8());
        QCOMPARE(infos.count(), 0);
        // The secret never reaches the log console.
        QVERIFY(!Logger::instance()->console().contains(m_manager->token()));
    }

    void signinWithoutAccessSignsNothingIn()
    {
        // The sign-in request itself succeeds, but its body holds no token. The manager goes on to
        // ask for the account, is turned away and gives up without an error signal, so the test
        // follows it through the recorded /me request and the log.
        m_service.addRoute(rule(QStringLiteral("/auth/signin"), QStringLiteral("reply"),
                                {{QStringLiteral("body"), QStringLiteral("not json")}}));
        QSignalSpy errors(m_manager.data(), &UserManager::error);
        m_manager->signin(m_email, m_password);
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/me")).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Logger::instance()->console().contains(
                                     QStringLiteral("UserManager - Couldn't fetch me. Reseting token")), 10000);
        QCOMPARE(m_manager->user(), nullptr);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(readStore(), QString());
    }

    void startWithoutSavedTokenOnlyAsksForTheVersion()
    {
        m_manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(Logger::instance()->console().contains(QStringLiteral("UserManager - API Version: 1.0.0")),
                                 10000);
        // Leaves time for an unwanted account request to show up. The whole log is counted next,
        // not just one path, so a request to another address would fail the test as well.
        QTest::qWait(300);
        const QJsonArray log = m_service.requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.at(0).toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/version"));
        QCOMPARE(m_manager->user(), nullptr);
    }

    void savedSignInSurvivesARestart()
    {
        // First run: another process signs in and exits.
        QProcess child;
        QVERIFY(runChildProcess(child, childEnvironment(QStringLiteral("1"))));
        // Exit code 0 already means that the child read its own token back from the store, so the
        // entry is known to be complete before this process reads it.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
        const QString saved = readStore();
        QVERIFY(!saved.isEmpty());

        // Second run: this process starts and finds the sign-in.
        m_service.clearRequests();
        // The child made a /me request of its own. Having cleared the log above, the one examined
        // below can come from this process alone.
        QSignalSpy changed(m_manager.data(), &Manager::userChanged);
        m_manager->start();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        QVERIFY(m_manager->user());
        QCOMPARE(m_manager->user()->id(), m_userId);
        QCOMPARE(m_manager->user()->token(), saved);
        QCOMPARE(StandInService::header(lastRequestTo(QStringLiteral("/me")), "Authorization"),
                 QByteArray("Bearer ") + saved.toUtf8());
        // The start-up version request still went out with the empty token of a fresh client.
        // (It is sent before the saved token is handed over.)
        QVERIFY(!m_service.requestsTo(QStringLiteral("/version")).isEmpty());
    }

    void withoutSecretServiceNothingIsKept()
    {
        QTemporaryDir home;
        QProcess child;
        QProcessEnvironment env = childEnvironment(QStringLiteral("nostore"));
        // The address names a socket in a new, empty directory, so no session bus can be reached,
        // and with it no Secret Service. The home and XDG directories move to the same place, so
        // that a file written there instead would be found by the search at the end.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.path()
                                                                     + QStringLiteral("/no-bus"));
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(name), home.path());
        QVERIFY(runChildProcess(child, env));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(child.exitCode() == 0, qPrintable(out));
        // Takes the first line and drops the six characters of "token=": "token=abc" gives "abc".
        // An empty result would make the searches below meaningless, hence the check that follows.
        const QString token = out.section(QLatin1Char('\n'), 0, 0).mid(6);
        QVERIFY(!token.isEmpty());
        // The failure is logged (without the secret) ...
        QVERIFY2(out.contains(QStringLiteral("CredentialStore - Couldn't save userManager/token")), qPrintable(out));
        // The one occurrence is the line the child printed on purpose. A second would mean that
        // the log holds the token.
        QCOMPARE(out.count(token), 1);
        // ... and no file anywhere under the child's home holds the token in the clear.
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(token.toUtf8()), qPrintable(file.fileName()));
        }
    }

    void untrustedCertificateIsNeverAccepted()
    {
        // The same service, but the client is not given its CA: nothing may get through.
        QProcess child;
        QProcessEnvironment env = childEnvironment(QStringLiteral("untrusted"));
        env.remove(QStringLiteral("TALLOWMERE_SERVICE_CA"));
        QVERIFY(runChildProcess(child, env));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        // The line end belongs to the match, so that longer text after these words does not pass.
        // The same goes for the count below.
        QVERIFY2(out.contains(QStringLiteral("error=You are offline\n")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("connected=0\n")), qPrintable(out));
        // The TLS handshake failed before any request reached the service.
        QCOMPARE(m_service.requestsTo(QStringLiteral("/auth/signin")).size(), 0);
    }

    void startupKeepsTheSignInUnlessTheTokenIsRefused_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<bool>("kept");
        // A status of 0 means that none is put into the rule, as for the "drop" action.
        auto me = [](const QString &action, int status = 0) {
            QJsonObject extra;
            if (status)
                extra.insert(QStringLiteral("status"), status);
            return rule(QStringLiteral("/me"), action, extra);
        };
        QTest::newRow("offline") << me(QStringLiteral("drop")) << true;
        QTest::newRow("service error 500") << me(QStringLiteral("fail"), 500) << true;
        QTest::newRow("503") << me(QStringLiteral("fail"), 503) << true;
        // 65536 characters times 160 make 10,485,760, or 10 MiB, for an account reply. Such a
        // reply says nothing about the token, so it has to count as a passing failure and not as a
        // refusal.
        QTest::newRow("huge reply") << rule(QStringLiteral("/me"), QStringLiteral("reply"),
                                            {{QStringLiteral("body"), QString(65536, QLatin1Char('x'))},
                                             {QStringLiteral("repeat"), 160}})
                                    << true;
        QTest::newRow("401") << me(QStringLiteral("fail"), 401) << false;
        QTest::newRow("403") << me(QStringLiteral("fail"), 403) << false;
    }

    void startupKeepsTheSignInUnlessTheTokenIsRefused()
    {
        QFETCH(QJsonObject, route);
        QFETCH(bool, kept);
        // The token comes straight from the service and goes into the store, so the manager meets
        // it as one saved by an earlier run, without a sign-in in this test.
        const QString token = m_service.tokenFor(m_userId);
        writeStore(token);
        m_service.addRoute(route);
        QSignalSpy errors(m_manager.data(), &UserManager::error);
        m_manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/me")).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Logger::instance()->console().contains(QStringLiteral("UserManager - Couldn't fetch me")),
                                 20000);
        // Gives a possible removal of the token time to reach the store. Read at once, the entry
        // could still hold a token that is about to be erased.
        QTest::qWait(300);
        QCOMPARE(m_manager->user(), nullptr);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(readStore(), kept ? token : QString());
        if (!kept) {
            // A refused token is not tried again.
            m_service.clearRoutes();
            m_service.clearRequests();
            m_manager->networkAccessChanged(true);
            QTest::qWait(300);
            QCOMPARE(m_service.requestsTo(QStringLiteral("/me")).size(), 0);
        }

        if (kept) {
            // Back online, the reachability report brings the sign-in back without a restart.
            m_service.clearRoutes();
            QSignalSpy restored(m_manager.data(), &Manager::userChanged);
            // The report of a lost network must not trigger a fetch. Only the change back to true
            // may do so, which is why the count is still 0 between the two.
            m_manager->networkAccessChanged(false);
            QTest::qWait(200);
            QCOMPARE(restored.count(), 0);
            m_manager->networkAccessChanged(true);
            QTRY_COMPARE_WITH_TIMEOUT(restored.count(), 1, 10000);
            QVERIFY(m_manager->user());
            QCOMPARE(m_manager->user()->id(), m_userId);
            // Once signed in, further reports fetch nothing more.
            m_service.clearRequests();
            m_manager->networkAccessChanged(true);
            QTest::qWait(300);
            QCOMPARE(m_service.requestsTo(QStringLiteral("/me")).size(), 0);

            // And the next start signs in with the kept token.
            UserManager again;
            // The spy is in place before start(), and the first manager is still alive: the second
            // one gets the sign-in from the store, not from its neighbour.
            QSignalSpy changed(&again, &Manager::userChanged);
            again.start();
            QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
            QVERIFY(again.user());
            QCOMPARE(again.user()->id(), m_userId);
        }
    }

    void lateAnswerAboutAnEarlierTokenChangesNothing_data()
    {
        QTest::addColumn<bool>("refused");
        // The saved token is refused (401) or belongs to another account; either way its answer
        // comes only after the user has signed in anew.
        QTest::newRow("late refusal") << true;
        QTest::newRow("late account") << false;
    }

    void lateAnswerAboutAnEarlierTokenChangesNothing()
    {
        QFETCH(bool, refused);
        // In the refusal case this is simply a string the service has not issued, so its own check
        // rejects it and no failing route is needed.
        QString earlier = QStringLiteral("no-longer-valid");
        if (!refused) {
            const QString other = m_service.createUser(QStringLiteral("Bob"), QStringLiteral("bob@example.org"),
                                                       QStringLiteral("pw"));
            earlier = m_service.tokenFor(other);
        }
        writeStore(earlier);
        // Only the first account request, the one with the saved token, is held back.
        m_service.addRoute(rule(QStringLiteral("/me"), QStringLiteral("delay"),
                                {{QStringLiteral("seconds"), 4}, {QStringLiteral("count"), 1}}));
        // Counts finished /me replies at the REST client's own access manager. The late reply is
        // thus noticed even though the manager, as it should, shows no reaction to it.
        auto *network = ServerClient::instance()->findChild<QNetworkAccessManager *>();
        QVERIFY(network);
        int meAnswers = 0;
        QMetaObject::Connection counting = connect(network, &QNetworkAccessManager::finished, this,
                                                   [&meAnswers](QNetworkReply *reply) {
            if (reply->url().path().endsWith(QLatin1String("/me")))
                ++meAnswers;
        });
        // The checks below return from the function when they fail. The guard then still removes
        // the connection, whose lambda refers to the local counter.
        auto disconnectCounting = qScopeGuard([&] { disconnect(counting); });

        m_manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/me")).isEmpty(), 10000);
        // The sign-in has to complete within the 4 s for which the first reply is held. The order
        // is then: saved token's request sent, sign-in's /me answered (count 1), held reply
        // delivered (count 2).
        QVERIFY(signIn());
        QCOMPARE(meAnswers, 1); // the sign-in's own; the saved token's is still on its way
        // Created after the sign-in, so it records nothing but what the late reply causes, and the
        // expected count is 0.
        QSignalSpy changed(m_manager.data(), &Manager::userChanged);
        QTRY_COMPARE_WITH_TIMEOUT(meAnswers, 2, 15000);
        QTest::qWait(300);

        QCOMPARE(changed.count(), 0);
        QVERIFY(m_manager->user());
        QCOMPARE(m_manager->user()->id(), m_userId);
        QCOMPARE(m_manager->user()->token(), m_manager->token());
        QVERIFY(m_manager->token() != earlier);
        QCOMPARE(readStore(), m_manager->token());
    }

    void accountReplyOfWrongTypes()
    {
        m_service.addRoute(rule(QStringLiteral("/me"), QStringLiteral("reply"),
                                {{QStringLiteral("body"),
                                  QStringLiteral(R"({"id":"u-1","name":["x"],"email":5,"company":null,"extra":{}})")}}));
        // The sign-in still succeeds, because the id is a proper string. The array, the number and
        // the null each become an empty string, and the unknown key does no harm.
        QVERIFY(signIn());
        QCOMPARE(m_manager->user()->id(), QStringLiteral("u-1"));
        QCOMPARE(m_manager->user()->name(), QString());
        QCOMPARE(m_manager->user()->email(), QString());
        QCOMPARE(m_manager->user()->company(), QString());
    }

    void signoutSaysByebyeAndForgetsTheSignIn()
    {
        // The session manager opens the channel when a user is set and closes it when the user
        // is cleared; the same wiring here.
        NetworkManager network;
        // With the network object as context, the connection ends when that local is destroyed at
        // the end of the test, before cleanup() deletes the manager.
        connect(m_manager.data(), &Manager::userChanged, &network, [&network](User *user) {
            if (user)
                network.open(user->id(), user->token());
            else
                network.close();
        });
        QSignalSpy connected(&network, &NetworkManager::connected);
        QVERIFY(signIn());
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
        const QString token = m_manager->token();
        // The token must have reached the store before the sign-out. Otherwise the empty entry
        // found later could just mean that it had not been written yet.
        QTRY_COMPARE_WITH_TIMEOUT(readStore(), token, 10000);

        m_service.clearFrames();
        m_service.clearRequests();
        QSignalSpy changed(m_manager.data(), &Manager::userChanged);
        m_manager->logout();
        // Checked without a wait: logout() clears the user and signals it before it returns, while
        // the frame and the request to the service follow later.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<User *>(), nullptr);
        QCOMPARE(m_manager->user(), nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(!m_service.frames().isEmpty(), 10000);
        // The log entry wraps the frame: its "text" value is itself a JSON document, so it has to
        // be parsed a second time to reach the action and the token.
        const QJsonObject bye = QJsonDocument::fromJson(
            m_service.frames().first().toObject().value(QStringLiteral("text")).toString().toUtf8()).object();
        QCOMPARE(bye.value(QStringLiteral("action")).toString(), QStringLiteral("byebye"));
        QCOMPARE(bye.value(QStringLiteral("token")).toString(), token);

        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/auth/signout")).isEmpty(), 10000);
        const QJsonObject signout = lastRequestTo(QStringLiteral("/auth/signout"));
        QCOMPARE(StandInService::body(signout), QByteArray("{}"));
        QCOMPARE(StandInService::header(signout, "Authorization"), QByteArray("Bearer ") + token.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(readStore(), QString(), 10000);
        // The token field and the REST client keep the last token.
        QCOMPARE(m_manager->token(), token);
        QCOMPARE(ServerClient::instance()->token(), token);
        QTRY_VERIFY_WITH_TIMEOUT(!network.isConnected(), 10000);

        // A second sign-out sends nothing.
        m_service.clearRequests();
        m_manager->logout();
        QTest::qWait(300);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/auth/signout")).size(), 0);
    }

    void profileEdits()
    {
        QVERIFY(signIn());
        User *user = m_manager->user();
        m_service.clearRequests();
        user->updateName(QStringLiteral("A"));
        user->updateName(QStringLiteral("An"));
        // The last keystroke after the others have arrived, so the service ends with it.
        QTRY_COMPARE_WITH_TIMEOUT(m_service.requestsTo(QStringLiteral("/me/")).size(), 2, 10000);
        user->updateName(QStringLiteral("Ann B"));
        user->updateCompany(QStringLiteral("Acme"));
        QTRY_COMPARE_WITH_TIMEOUT(m_service.requestsTo(QStringLiteral("/me/")).size(), 4, 10000);
        // One PATCH per edit, each with its one key (parallel connections may reorder them).
        QList<QByteArray> bodies;
        const QJsonArray patches = m_service.requestsTo(QStringLiteral("/me/"));
        for (const QJsonValue &patch : patches) {
            QCOMPARE(patch.toObject().value(QStringLiteral("method")).toString(), QStringLiteral("PATCH"));
            bodies.append(StandInService::body(patch.toObject()));
        }
        // Sorting makes the arrival order irrelevant. By bytes, "company" comes before "name", and
        // the closing quote sorts before a letter, which puts "A" before "An" and "An" before "Ann
        // B".
        std::sort(bodies.begin(), bodies.end());
        QCOMPARE(bodies, (QList<QByteArray>{R"({"company":"Acme"})", R"({"name":"A"})", R"({"name":"An"})",
                                            R"({"name":"Ann B"})"}));
        // The properties keep the last account reply.
        QCOMPARE(user->name(), QStringLiteral("Ann"));

        // About a second after a successful edit the id blanks and comes back, so pictures reload.
        QStringList ids;
        connect(user, &User::idChanged, this, [&ids, user] { ids.append(user->id()); });
        // Four edits with two id changes each, one to empty and one back, make eight. Just the
        // first pair is compared in detail.
        QTRY_COMPARE_WITH_TIMEOUT(ids.size(), 8, 5000);
        QCOMPARE(ids.mid(0, 2), (QStringList{QString(), m_userId}));

        // The service took the edits: a new account reply carries them.
        UserManager again;
        // writeStore() returns once the value can be read back, so the second manager's start()
        // finds this token whether or not the sign-in's own write has finished.
        writeStore(m_manager->token());
        QSignalSpy changed(&again, &Manager::userChanged);
        again.start();
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
        QCOMPARE(again.user()->name(), QStringLiteral("Ann B"));
        QCOMPARE(again.user()->company(), QStringLiteral("Acme"));
    }

    void pictureUpload()
    {
        QVERIFY(signIn());
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/me.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Eight header bytes and 100 filler bytes, 108 in all. This is no complete picture, so the
        // test depends on the content being passed on byte for byte, which the comparison after
        // the download checks.
        const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(100, '\x01');
        file.write(png);
        file.close();

        QSignalSpy ids(m_manager->user(), &User::idChanged);
        m_manager->user()->upload(QStringLiteral("file://") + path);
        // A successful upload blanks the id and restores it, as a profile edit does, which gives
        // two signals.
        QTRY_COMPARE_WITH_TIMEOUT(ids.count(), 2, 5000);

        // The service serves it where the pages look for it.
        QNetworkAccessManager network;
        // A separate access manager with a plain request, on which no Authorization header is set,
        // so the picture must be available without a sign-in.
        QNetworkReply *reply = network.get(QNetworkRequest(
            QUrl(m_service.baseUrl() + QStringLiteral("/users/") + m_userId + QStringLiteral("/picture"))));
        // Attaching the spy after get() is early enough, because the reply finishes from the event
        // loop, which runs first in wait().
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), png);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("image/png"));
        delete reply;

        // A file that cannot be opened sends nothing.
        m_service.clearRequests();
        m_manager->user()->upload(dir.path() + QStringLiteral("/missing.png"));
        QTest::qWait(300);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/me/picture")).size(), 0);
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The application object comes first because the child needs its event loop for network and
    // store replies. The branch comes before the test object, so a child starts no service of its
    // own and talks to its parent's.
    if (qEnvironmentVariableIsSet(kChildMode))
        return runChild();
    TestUserManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_usermanager.moc"
