#include "ServerClient.h"
#include "StandInService.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The REST client against the stand-in service over real TLS on loopback: what each call puts on
// the wire.
class TestServerClient : public QObject
{
    Q_OBJECT

private:
    StandInService m_service;

    // True means that the reply has ended, be it well or with an error; callers that care look at
    // error() themselves. A null reply and a wait of more than 10 s both give false.
    static bool finish(QNetworkReply *reply)
    {
        if (!reply)
            return false;
        // A reply that has already finished emits no second signal, so waiting for one would run
        // into the timeout.
        if (!reply->isFinished()) {
            QSignalSpy spy(reply, &QNetworkReply::finished);
            if (!spy.wait(10000))
                return false;
        }
        return true;
    }

    // The one logged request, after the service has seen it.
    QJsonObject onlyRequest()
    {
        QJsonArray log;
        // Up to 50 tries with 20 ms between them, about one second in all. Two or more entries
        // give an empty object just as none do, so a request sent twice fails the caller's
        // comparisons.
        for (int i = 0; i < 50 && log.isEmpty(); ++i) {
            log = m_service.requests();
            if (log.isEmpty())
                QTest::qWait(20);
        }
        return log.size() == 1 ? log.first().toObject() : QJsonObject();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_service.configureClient();
    }

    // onlyRequest() depends on the cleared log, since an entry left by an earlier row would make
    // two.
    void init()
    {
        m_service.clearRoutes();
        m_service.clearRequests();
    }

    // The method column holds the client's own numbers: 0 is GET, 1 POST, 2 PATCH and 3 DELETE.
    void requestOnTheWire_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("authenticate");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("loggedPath");
        QTest::addColumn<QByteArray>("wireBody");
        QTest::addColumn<bool>("json");

        // Written with "b" before "a" on purpose for the rows below: QJsonObject sorts its keys,
        // so the wire carries "a" first.
        const QJsonObject two{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x y")}};
        QTest::newRow("GET ignores its body") << 0 << "/version" << two << true << "GET" << "/version"
                                              << QByteArray() << false;
        QTest::newRow("POST compact JSON") << 1 << "/auth/recover" << two << false << "POST" << "/auth/recover"
                                           << QByteArray(R"({"a":"x y","b":1})") << true;
        QTest::newRow("PATCH compact JSON") << 2 << "/me/" << two << true << "PATCH" << "/me/"
                                            << QByteArray(R"({"a":"x y","b":1})") << true;
        // An empty body is not left out here: DELETE sends the two bytes {} and is marked as JSON.
        QTest::newRow("DELETE carries an empty object") << 3 << "/me/contacts/abc" << QJsonObject() << true
                                                        << "DELETE" << "/me/contacts/abc" << QByteArray("{}") << true;
        // The brackets, the ampersand and the repeated key must reach the service unescaped, in
        // the order given.
        QTest::newRow("query kept") << 0 << "/me/notifications?type[]=invite&type[]=session" << QJsonObject()
                                    << true << "GET" << "/me/notifications?type[]=invite&type[]=session"
                                    << QByteArray() << false;
    }

    void requestOnTheWire()
    {
        QFETCH(int, method);
        QFETCH(QString, path);
        QFETCH(QJsonObject, body);
        QFETCH(bool, authenticate);
        QFETCH(QString, verb);
        QFETCH(QString, loggedPath);
        QFETCH(QByteArray, wireBody);
        QFETCH(bool, json);

        // Set for each row, including the one that does not authenticate, so that the missing
        // header there is due to the flag and not to a missing token.
        ServerClient::instance()->setToken(QStringLiteral("tok-1"));
        QVERIFY(finish(ServerClient::instance()->request(method, path, body, authenticate)));
        const QJsonObject entry = onlyRequest();
        QCOMPARE(entry.value(QStringLiteral("method")).toString(), verb);
        QCOMPARE(entry.value(QStringLiteral("path")).toString(), loggedPath);
        QCOMPARE(StandInService::body(entry), wireBody);
        // The header is compared for presence in both directions: a GET, which carries no body,
        // must not announce a content type.
        QCOMPARE(StandInService::hasHeader(entry, "Content-Type"), json);
        if (json)
            QCOMPARE(StandInService::header(entry, "Content-Type"), QByteArray("application/json"));
        QCOMPARE(StandInService::hasHeader(entry, "Authorization"), authenticate);
        if (authenticate)
            QCOMPARE(StandInService::header(entry, "Authorization"), QByteArray("Bearer tok-1"));
    }

    void emptyTokenStillSendsTheHeader()
    {
        // Runs after the others set a token; an empty one is what a fresh start sends.
        ServerClient::instance()->setToken(QString());
        // Replaces whatever token an earlier test left. The header must be sent even so, with
        // nothing after the scheme.
        QVERIFY(finish(ServerClient::instance()->request(0, QStringLiteral("/version"), QJsonObject(), true)));
        const QJsonObject entry = onlyRequest();
        QVERIFY(StandInService::hasHeader(entry, "Authorization"));
        // The server side trims the value's trailing space.
        QCOMPARE(StandInService::header(entry, "Authorization").trimmed(), QByteArray("Bearer"));
    }

    // 4 and -1 lie just outside the known methods 0 to 3 on either side. The client answers with a
    // null reply, which callers have to expect.
    void unknownMethodSendsNothing()
    {
        QCOMPARE(ServerClient::instance()->request(4, QStringLiteral("/version"), QJsonObject(), true), nullptr);
        QCOMPARE(ServerClient::instance()->request(-1, QStringLiteral("/version"), QJsonObject(), true), nullptr);
        // A request sent in spite of the null reply would need a moment to show up in the log.
        QTest::qWait(200);
        QCOMPARE(m_service.requests().size(), 0);
    }

    void uploadOfMissingFileSendsNothing()
    {
        // The file is missing, so there is nothing to send, and the caller gets null instead of a
        // reply that fails later.
        QCOMPARE(ServerClient::instance()->upload(QStringLiteral("/me/picture"),
                                                  QStringLiteral("/nonexistent/picture.png"), true), nullptr);
        QTest::qWait(200);
        QCOMPARE(m_service.requests().size(), 0);
    }

    void uploadNamesThePartByTheFileNameAlone()
    {
        QTemporaryDir dir;
        // The folder and the file name both contain a space, so the test covers quoting as well as
        // the removal of the directory.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("my folder")));
        const QString path = dir.path() + QStringLiteral("/my folder/my picture.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A PNG signature is enough for the type detection.
        file.write(QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(64, '\0'));
        // Closing flushes the 72 bytes to disk, so that upload() reads the complete file.
        file.close();

        ServerClient::instance()->setToken(QStringLiteral("tok-2"));
        QVERIFY(finish(ServerClient::instance()->upload(QStringLiteral("/me/picture"), path, true)));
        const QJsonObject entry = onlyRequest();
        QCOMPARE(entry.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(entry.value(QStringLiteral("path")).toString(), QStringLiteral("/me/picture"));
        // Only the start is compared, because the boundary after it is not fixed.
        QVERIFY(StandInService::header(entry, "Content-Type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(StandInService::header(entry, "Authorization"), QByteArray("Bearer tok-2"));
        const QByteArray body = StandInService::body(entry);
        // The file name stands without its folder, so the local path is not told to the service.
        // The single Content-Disposition counted below shows that the body has one part.
        QVERIFY(body.contains("Content-Disposition: form-data; name=\"picture\"; filename=\"my picture.png\""));
        QVERIFY(body.contains("Content-Type: image/png"));
        QCOMPARE(body.count("Content-Disposition"), 1);
    }

    // Separators are escaped while dots stay as they are: "../me" becomes "..%2Fme", which is one
    // segment and no longer a step upwards.
    void pathSegmentsAreEscaped_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("segment");
        QTest::newRow("plain") << "abc123" << "abc123";
        QTest::newRow("traversal") << "../me" << "..%2Fme";
        QTest::newRow("query") << "a?b#c" << "a%3Fb%23c";
        QTest::newRow("space") << "a b" << "a%20b";
    }

    void pathSegmentsAreEscaped()
    {
        QFETCH(QString, id);
        QFETCH(QString, segment);
        QCOMPARE(ServerClient::pathSegment(id), segment);
    }

    // An empty path stands for an id that cannot be used. That holds for an empty id and for "."
    // and "..", which have no separator to escape but would be resolved away as path steps.
    void idPaths_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("path");
        QTest::newRow("contact") << "/me/contacts/%1" << "u1" << "/me/contacts/u1";
        QTest::newRow("accept") << "/me/invites/%1/accept" << "a/../b" << "/me/invites/a%2F..%2Fb/accept";
        // The percent sign is escaped itself, so "%2F" becomes "%252F". Left alone, it would be
        // decoded to a slash on the other side.
        QTest::newRow("percent kept literal") << "/me/notifications/%1" << "%2F" << "/me/notifications/%252F";
        QTest::newRow("empty id") << "/me/contacts/%1" << "" << "";
        QTest::newRow("dot") << "/me/contacts/%1" << "." << "";
        QTest::newRow("dot dot") << "/me/contacts/%1" << ".." << "";
        QTest::newRow("dot dot inside") << "/me/invites/%1/accept" << ".." << "";
        // Three dots have no special meaning in a path, so the check must compare the whole id and
        // not just look for leading dots.
        QTest::newRow("three dots") << "/me/contacts/%1" << "..." << "/me/contacts/...";
    }

    void idPaths()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, id);
        QFETCH(QString, path);
        QCOMPARE(ServerClient::idPath(pattern, id), path);
    }

    void unusableIdSendsNothing_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << QString();
        // Would reach the collection, or "/me" itself.
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
    }

    void unusableIdSendsNothing()
    {
        QFETCH(QString, id);
        // idPath() gives an empty path for these ids, and request() must refuse it with null.
        // Method 3 is DELETE, where a request to the wrong path would do the most harm.
        QCOMPARE(ServerClient::instance()->request(3, ServerClient::idPath(QStringLiteral("/me/contacts/%1"), id),
                                                   QJsonObject(), true),
                 nullptr);
        QTest::qWait(200);
        QCOMPARE(m_service.requests().size(), 0);
    }

    // Follows an escaped id all the way to the service: the slash, the question mark and the
    // equals sign arrive as %2F, %3F and %3D, so nothing after the question mark turns into a
    // query.
    void escapedIdReachesTheServiceAsOneSegment()
    {
        QVERIFY(finish(ServerClient::instance()->request(
            3, ServerClient::idPath(QStringLiteral("/me/contacts/%1"), QStringLiteral("../me?x=1")), QJsonObject(), true)));
        QCOMPARE(onlyRequest().value(QStringLiteral("path")).toString(), QStringLiteral("/me/contacts/..%2Fme%3Fx%3D1"));
    }

    void oversizedReplyFails_data()
    {
        QTest::addColumn<QJsonObject>("route");
        // The limit in KiB plus 64, so both rows exceed it by 64 KiB: the first by sending 1 KiB
        // that many times, the second by merely announcing that length.
        const int overLimitKiB = int(ServerClient::MaxReplyBytes / 1024) + 64;
        QTest::newRow("sent whole") << QJsonObject{{QStringLiteral("action"), QStringLiteral("reply")},
                                                   {QStringLiteral("body"), QString(1024, QLatin1Char('x'))},
                                                   {QStringLiteral("repeat"), overLimitKiB}};
        // Only the headers come: the announced length alone must end it, long before the service
        // gives up on its own.
        QTest::newRow("announced, held back")
            << QJsonObject{{QStringLiteral("action"), QStringLiteral("announce")},
                           {QStringLiteral("length"), double(overLimitKiB) * 1024},
                           {QStringLiteral("seconds"), 30}};
    }

    void oversizedReplyFails()
    {
        QFETCH(QJsonObject, route);
        // The rows leave the path out, since both replace the answer to the same request.
        route.insert(QStringLiteral("path"), QStringLiteral("/version"));
        route.insert(QStringLiteral("count"), 1);
        m_service.addRoute(route);
        QNetworkReply *reply = ServerClient::instance()->request(0, QStringLiteral("/version"), QJsonObject(), true);
        // finish() waits 10 s, less than the 30 s for which the service holds the second answer
        // back, so that row passes only if the client ends the request itself.
        QVERIFY(finish(reply));
        // Qt sets this error when a request is aborted on the client's side, which tells the size
        // limit from a failure of the service or the connection.
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        // The reply is still read after it has finished, so it is released here, once its error
        // has been compared.
        reply->deleteLater();
    }
};

QTEST_GUILESS_MAIN(TestServerClient)
#include "tst_serverclient.moc"
