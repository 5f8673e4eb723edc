#include "NetworkManager.h"
#include "ServerClient.h"
#include "StandInService.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The stand-in service's own behaviour, seen from clients: the session signalling (each client
// a real signalling channel of its own), the contact requests and the notification list. The
// client code of later sessions and contact pages is tested against this behaviour, so it must
// be right.
class TestStandInService : public QObject
{
    Q_OBJECT

private:
    // One simulated user. Instances made by makeClient live on the heap and must not move, because
    // the channel's event handler keeps a raw pointer to them.
    struct Client
    {
        // Given out by the service at registration. Tests compare it with the user ids found in
        // events and REST answers.
        QString id;
        QString name;
        QString token;
        // Created for offline clients too, but then not opened. Resetting it is how a test makes a
        // client disappear without a word.
        std::unique_ptr<NetworkManager> channel;
        // Event names with their payloads in order of arrival, all kinds mixed. Nothing trims the
        // log by itself, so counts passed to waitEvents are totals since the client was made or
        // since the last clear().
        QList<QPair<QString, QJsonObject>> events;
    };

    // Shared by the tests, so its sessions and metrics build up. Checks on its state should look
    // for a particular id or the newest entry, not for totals.
    StandInService m_service;
    // Owns the clients, keyed by user id. The pointers that tests hold stay valid until cleanup()
    // empties the map.
    std::map<QString, std::unique_ptr<Client>> m_clients;
    // Raised by one for each client and then used in its e-mail address, so after makeClient it is
    // still the number of the client made last. Two tests rebuild an address from it.
    int m_serial = 0;

    // Registers a user and, if online is set, connects its channel. Returns nullptr when the
    // channel does not connect within 10 seconds, so callers must check the result before using
    // it. An offline client has an account and a token but no open channel.
    Client *makeClient(const QString &name, bool online = true)
    {
        auto client = std::make_unique<Client>();
        client->name = name;
        const QString email = QStringLiteral("%1-%2@example.org").arg(name).arg(++m_serial);
        client->id = m_service.createUser(name, email, QStringLiteral("pw"));
        client->token = m_service.tokenFor(client->id);
        client->channel = std::make_unique<NetworkManager>();
        Client *raw = client.get();
        // Connected before the channel opens, so that no early event is lost. The raw pointer
        // stays good when the unique_ptr is moved into the map, since only the ownership moves and
        // not the object.
        connect(raw->channel.get(), &NetworkManager::eventReceived, this,
                [raw](const QString &event, const QJsonObject &payload) { raw->events.append({event, payload}); });
        if (online) {
            // The spy has to exist before open() is called, or it could miss the signal it waits
            // for.
            QSignalSpy connected(raw->channel.get(), &NetworkManager::connected);
            raw->channel->open(raw->id, raw->token);
            if (!connected.wait(10000))
                return nullptr;
            // The service knows the channel's user once its greeting has arrived.
            QElapsedTimer clock;
            clock.start();
            // Polls every 20 ms for up to 5 seconds. Running out of time is not reported here: the
            // client is returned all the same, and the test would notice by events that fail to
            // come.
            while (!onlineIds().contains(raw->id) && clock.elapsed() < 5000)
                QTest::qWait(20);
        }
        // Reading client->id in the same statement works because std::move is only a cast; the
        // pointer is emptied when the assignment itself runs, after the key has been used.
        m_clients[client->id] = std::move(client);
        return raw;
    }

    // User ids of the channels the service knows at this moment. The state is fetched anew on each
    // call, which is what lets makeClient poll it.
    QStringList onlineIds()
    {
        QStringList ids;
        const QJsonArray channels = m_service.state().value(QStringLiteral("channels")).toArray();
        for (const QJsonValue &id : channels)
            ids.append(id.toString());
        return ids;
    }

    // Waits until the client has received count events named event; returns them.
    QList<QJsonObject> waitEvents(Client *client, const QString &event, int count, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        QList<QJsonObject> found;
        for (;;) {
            // The log is counted afresh in each round, because it may have grown; keeping the old
            // matches would count them twice.
            found.clear();
            for (const auto &e : client->events) {
                if (e.first == event)
                    found.append(e.second);
            }
            // Hands back all matches, which can be more than count, or fewer once time has run
            // out, so callers check the size or the content. With a timeout of 0 it reports what
            // has already arrived, after one extra 20 ms round at most while the clock still reads
            // 0.
            if (found.size() >= count || clock.elapsed() > timeoutMs)
                return found;
            // qWait keeps the event loop running, and that is what delivers the channel's signals
            // into the log. A plain sleep here would leave the log unchanged.
            QTest::qWait(20);
        }
    }

    // Lets events in flight arrive, so a test can check that none came.
    void settle() { QTest::qWait(400); }

    // Builds a join request whose ports all follow from one number: 50000 gives 50000, 50001 for
    // video and 50002 for control, the same for the local and the public side. The service passes
    // these fields on to the members, so tests also use the result as the base of the expected
    // event. Callers space their ports by 1000, which keeps the triples of different members
    // distinct.
    static QJsonObject joinPayload(const QString &sessionId, int port)
    {
        return {{QStringLiteral("session_id"), sessionId},
                {QStringLiteral("version"), QStringLiteral("3.8.0")},
                {QStringLiteral("stereo"), false},
                {QStringLiteral("local_address"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("local_port"), port},
                {QStringLiteral("local_video_port"), port + 1},
                {QStringLiteral("local_control_port"), port + 2},
                {QStringLiteral("public_address"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("public_port"), port},
                {QStringLiteral("public_video_port"), port + 1},
                {QStringLiteral("public_control_port"), port + 2}};
    }

    // Creates a session owned by owner inviting the given users; returns its id from the echo.
    QString createSession(Client *owner, const QStringList &invites)
    {
        // Empties the owner's whole log, so that the invitation found below belongs to this
        // session and not to an earlier one. Anything a test still needs from the log must be read
        // before this call.
        owner->events.clear();
        owner->channel->dispatch(QStringLiteral("create_session"),
                                 {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                  {QStringLiteral("invites"), QJsonArray::fromStringList(invites)},
                                  {QStringLiteral("properties"), QJsonObject{{QStringLiteral("video"), false},
                                                                              {QStringLiteral("version"),
                                                                               QStringLiteral("3.8.0")}}},
                                  {QStringLiteral("join_with_video"), false}});
        // The service picks the session id, and the owner learns it from its own copy of the
        // invitation.
        const QList<QJsonObject> echo = waitEvents(owner, QStringLiteral("session_invitation"), 1);
        // An empty string means that no echo came within the default 5 seconds.
        return echo.isEmpty() ? QString() : echo.first().value(QStringLiteral("session_id")).toString();
    }

    // One REST call as the given user; returns the HTTP status and the body.
    QPair<int, QJsonDocument> rest(Client *as, int method, const QString &path,
                                   const QJsonObject &body = QJsonObject())
    {
        // The token sits in the shared ServerClient and stays there after the call, so it must be
        // set before every request for the request to run as the right user.
        ServerClient::instance()->setToken(as->token);
        QNetworkReply *reply = ServerClient::instance()->request(method, path, body, true);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that is already finished emits no further signal, and waiting for one would use
        // up the full 10 seconds.
        if (!reply->isFinished())
            finished.wait(10000);
        // Without any HTTP response the attribute is missing and the status becomes 0, which
        // matches none of the codes the tests expect.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A body that is not JSON gives a null document, whose array() and object() are empty.
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        delete reply;
        return {status, doc};
    }

    // Ids of the sessions the service holds right now, those left over from earlier tests
    // included. Callers therefore ask about one id or compare with an earlier snapshot.
    QStringList sessionIds()
    {
        QStringList ids;
        const QJsonArray sessions = m_service.state().value(QStringLiteral("sessions")).toArray();
        for (const QJsonValue &session : sessions)
            ids.append(session.toObject().value(QStringLiteral("id")).toString());
        return ids;
    }

    // Asks over REST, so it works for offline clients as well, and it leaves this client's token
    // set in ServerClient. Entries of types other than invite and session are filtered out by the
    // service.
    QJsonArray notificationsOf(Client *client)
    {
        return rest(client, 0, QStringLiteral("/me/notifications?type[]=invite&type[]=session")).second.array();
    }

private slots:
    // Qt Test runs this once before the first test; if the service does not start, the tests are
    // not run at all.
    void initTestCase()
    {
        // A short grace before a vanished client leaves its sessions keeps the test quick.
        QVERIFY(m_service.start({QStringLiteral("--leave-grace"), QStringLiteral("1")}));
        m_service.configureClient();
    }

    // Called by Qt Test after every test and every data row, failed ones too. Destroying the
    // clients closes their channels, but a session they were in can live on in the service for a
    // while.
    void cleanup()
    {
        m_clients.clear();
    }

    // Four roles cover the cases: an online contact gets the call, an offline contact gets a
    // missed call, an online stranger gets nothing, and the owner gets an echo.
    void invitationsGoToTheOwnerFirstThenTheInvitees()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        // Registered but not connected, so the invitation cannot reach him as an event.
        Client *b = makeClient(QStringLiteral("bert"), false);
        Client *stranger = makeClient(QStringLiteral("stranger"));
        QVERIFY(owner && a && b && stranger);
        // Only anna and bert are linked to the owner. The stranger is named in the invites just
        // like them, so the absent link is the one thing that can keep the call from that client.
        m_service.makeContacts(owner->id, a->id);
        m_service.makeContacts(owner->id, b->id);

        const QString sessionId = createSession(owner, {a->id, b->id, stranger->id});
        QVERIFY(!sessionId.isEmpty());
        // The first entry is the invitation because createSession emptied the log just before it
        // sent the request.
        const QJsonObject echo = owner->events.first().second;
        QCOMPARE(echo.value(QStringLiteral("session_title")).toString(), QStringLiteral("Rehearsal"));
        QCOMPARE(echo.value(QStringLiteral("invited_by")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), owner->id}, {QStringLiteral("name"), QStringLiteral("owner")}}));
        // Compared as a JSON value and not through toBool(), which would also turn a missing key
        // into false.
        QCOMPARE(echo.value(QStringLiteral("properties")).toObject().value(QStringLiteral("video")), QJsonValue(false));

        const QList<QJsonObject> toA = waitEvents(a, QStringLiteral("session_invitation"), 1);
        QCOMPARE(toA.size(), 1);
        // Owner and invitee get the very same payload, so the checks made on the echo hold for the
        // invitee too.
        QCOMPARE(toA.first(), echo);
        // Only contacts are called; the offline invitee finds a missed call.
        settle();
        // The waiting was already done by settle(), so a timeout of 0 is enough to read the log.
        QCOMPARE(waitEvents(stranger, QStringLiteral("session_invitation"), 1, 0).size(), 0);
        const QJsonArray missed = notificationsOf(b);
        QCOMPARE(missed.size(), 1);
        const QJsonObject entry = missed.first().toObject();
        QCOMPARE(entry.value(QStringLiteral("type")).toString(), QStringLiteral("session:missed"));
        QCOMPARE(entry.value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
        QCOMPARE(entry.value(QStringLiteral("seen")), QJsonValue(false));
        QCOMPARE(entry.value(QStringLiteral("contact")).toObject(),
                 (QJsonObject{{QStringLiteral("contact_id"), owner->id},
                              {QStringLiteral("contact"), QJsonObject{{QStringLiteral("name"), QStringLiteral("owner")}}}}));
    }

    // Three members join one after another, and each ends with three participant_joined events:
    // the owner sees 1, 2, then 3 as the joins come in, while bert, the last, gets all three at
    // once.
    void joiningAnnouncesEveryMember()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        Client *b = makeClient(QStringLiteral("bert"));
        QVERIFY(owner && a && b);
        m_service.makeContacts(owner->id, a->id);
        m_service.makeContacts(owner->id, b->id);
        const QString sessionId = createSession(owner, {a->id, b->id});

        owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
        QList<QJsonObject> toOwner = waitEvents(owner, QStringLiteral("participant_joined"), 1);
        QCOMPARE(toOwner.size(), 1);
        // What members are told about a joiner is its own join request plus the user id and name,
        // which the service adds.
        QJsonObject expectedOwner = joinPayload(sessionId, 50000);
        expectedOwner.insert(QStringLiteral("user_id"), owner->id);
        expectedOwner.insert(QStringLiteral("user_name"), QStringLiteral("owner"));
        QCOMPARE(toOwner.first(), expectedOwner);

        a->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 51000));
        QJsonObject expectedA = joinPayload(sessionId, 51000);
        expectedA.insert(QStringLiteral("user_id"), a->id);
        expectedA.insert(QStringLiteral("user_name"), QStringLiteral("anna"));
        toOwner = waitEvents(owner, QStringLiteral("participant_joined"), 2);
        QCOMPARE(toOwner.size(), 2);
        // Index 0 is still the owner's own join, since the log has not been cleared in between.
        QCOMPARE(toOwner.at(1), expectedA);
        // The joiner hears about itself first, then about each member already there.
        const QList<QJsonObject> toA = waitEvents(a, QStringLiteral("participant_joined"), 2);
        // Comparing whole lists checks order and content together: anna gets the same description
        // of the owner that the owner got of itself.
        QCOMPARE(toA, (QList<QJsonObject>{expectedA, expectedOwner}));

        b->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 52000));
        // Three events are due: bert himself, then the owner and anna in the order in which they
        // joined.
        const QList<QJsonObject> toB = waitEvents(b, QStringLiteral("participant_joined"), 3);
        QCOMPARE(toB.size(), 3);
        QCOMPARE(toB.at(0).value(QStringLiteral("user_id")).toString(), b->id);
        QCOMPARE(toB.at(1).value(QStringLiteral("user_id")).toString(), owner->id);
        QCOMPARE(toB.at(2).value(QStringLiteral("user_id")).toString(), a->id);
        QCOMPARE(waitEvents(a, QStringLiteral("participant_joined"), 3).size(), 3);

        // A second join of a member changes nothing.
        b->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 52000));
        settle();
        // Asks for a fourth event that should not exist and expects the three already there.
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 4, 0).size(), 3);

        // The contacts list shows the members in a session.
        const QJsonArray contacts = rest(owner, 0, QStringLiteral("/me/contacts")).second.array();
        QCOMPARE(contacts.size(), 2);
        // Both contacts have joined by now, so the same check fits either record and their order
        // in the list does not matter.
        for (const QJsonValue &record : contacts) {
            QCOMPARE(record.toObject().value(QStringLiteral("in_session")), QJsonValue(true));
            QCOMPARE(record.toObject().value(QStringLiteral("presence")).toString(), QStringLiteral("online"));
        }

        // Leaving is announced to those who stay.
        b->channel->dispatch(QStringLiteral("leave_session"), {{QStringLiteral("session_id"), sessionId}});
        const QList<QJsonObject> leftOwner = waitEvents(owner, QStringLiteral("participant_left"), 1);
        QCOMPARE(leftOwner, (QList<QJsonObject>{QJsonObject{{QStringLiteral("user_id"), b->id}}}));
        QCOMPARE(waitEvents(a, QStringLiteral("participant_left"), 1).size(), 1);
        // Bert's channel is still open, so a notice addressed to him would have time to arrive
        // before the next check.
        settle();
        QCOMPARE(waitEvents(b, QStringLiteral("participant_left"), 1, 0).size(), 0);
    }

    // A member that joins again (back on a new channel after losing its old one) hears about
    // itself, the members there now and those who left meanwhile; its peers hear nothing. A join
    // for a session the service no longer has is answered with that session's cancellation.
    void joiningAgainTellsWhatWasMissed()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        Client *b = makeClient(QStringLiteral("bert"));
        QVERIFY(owner && a && b);
        m_service.makeContacts(owner->id, a->id);
        m_service.makeContacts(owner->id, b->id);
        const QString sessionId = createSession(owner, {a->id, b->id});
        owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
        // Waiting after each join fixes the order of the members. The clients use separate
        // channels, so joins sent back to back could be handled in another order.
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 1).size(), 1);
        a->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 51000));
        QCOMPARE(waitEvents(a, QStringLiteral("participant_joined"), 2).size(), 2);
        b->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 52000));
        QCOMPARE(waitEvents(b, QStringLiteral("participant_joined"), 3).size(), 3);
        a->channel->dispatch(QStringLiteral("leave_session"), {{QStringLiteral("session_id"), sessionId}});
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_left"), 1).size(), 1);
        QCOMPARE(waitEvents(b, QStringLiteral("participant_left"), 1).size(), 1);

        // Cleared only after both notices of anna's leaving have come in. Otherwise a late one
        // could be taken for an answer to the second join.
        owner->events.clear();
        b->events.clear();
        // Bert has sent no leave, so the service still counts him as a member, and that makes this
        // a repeated join.
        b->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 52000));
        const QList<QJsonObject> joined = waitEvents(b, QStringLiteral("participant_joined"), 2);
        // Two and not three: anna has gone, and she turns up in the participant_left check below
        // instead.
        QCOMPARE(joined.size(), 2);
        QCOMPARE(joined.at(0).value(QStringLiteral("user_id")).toString(), b->id);
        QCOMPARE(joined.at(1).value(QStringLiteral("user_id")).toString(), owner->id);
        QCOMPARE(waitEvents(b, QStringLiteral("participant_left"), 1),
                 (QList<QJsonObject>{QJsonObject{{QStringLiteral("user_id"), a->id}}}));
        settle();
        // The whole log must be empty, so an event of any name sent to the owner fails the test.
        QVERIFY(owner->events.isEmpty());
        QCOMPARE(waitEvents(b, QStringLiteral("session_cancelled"), 1, 0).size(), 0);

        // Everyone leaves: the session is gone, and joining it again cancels it for the joiner.
        owner->channel->dispatch(QStringLiteral("leave_session"), {{QStringLiteral("session_id"), sessionId}});
        b->channel->dispatch(QStringLiteral("leave_session"), {{QStringLiteral("session_id"), sessionId}});
        // The two leave requests travel on different channels, so the test polls until the session
        // is gone. Joining sooner could still meet a live session.
        QTRY_VERIFY_WITH_TIMEOUT(!sessionIds().contains(sessionId), 5000);
        b->events.clear();
        b->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 52000));
        QCOMPARE(waitEvents(b, QStringLiteral("session_cancelled"), 1),
                 (QList<QJsonObject>{QJsonObject{{QStringLiteral("session_id"), sessionId}}}));
        QCOMPARE(waitEvents(b, QStringLiteral("participant_joined"), 1, 0).size(), 0);
    }

    // The intruder is online and knows the session id, and lacks nothing but the invitation. The
    // owner's count has to stay at 1, its own join, and the intruder must not even hear about
    // itself.
    void joiningUninvitedIsIgnored()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        Client *intruder = makeClient(QStringLiteral("intruder"));
        QVERIFY(owner && a && intruder);
        m_service.makeContacts(owner->id, a->id);
        const QString sessionId = createSession(owner, {a->id});
        owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 1).size(), 1);

        intruder->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 53000));
        // A frame with somebody else's session but a forged token is dropped too.
        m_service.clearFrames();
        intruder->channel->sendMessage({{QStringLiteral("action"), QStringLiteral("leave_session")}});
        settle();
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 2, 0).size(), 1);
        QCOMPARE(waitEvents(intruder, QStringLiteral("participant_joined"), 1, 0).size(), 0);
    }

    // Follows a refusal to the end: the invitee says no, the owner is told who did, and the
    // invitation is used up.
    void rejectionReachesTheOwner()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        QVERIFY(owner && a);
        m_service.makeContacts(owner->id, a->id);
        const QString sessionId = createSession(owner, {a->id});
        // Makes sure the invitation has arrived before it is rejected, as a real client could not
        // answer any earlier.
        QCOMPARE(waitEvents(a, QStringLiteral("session_invitation"), 1).size(), 1);

        a->channel->dispatch(QStringLiteral("reject_invitation"),
                             {{QStringLiteral("session_id"), sessionId},
                              {QStringLiteral("reason"), QStringLiteral("user_rejected")}});
        const QList<QJsonObject> rejected = waitEvents(owner, QStringLiteral("session_invitation_rejected"), 1);
        // The event holds the user id and nothing else; the reason given by the invitee is not
        // passed on to the owner.
        QCOMPARE(rejected, (QList<QJsonObject>{QJsonObject{{QStringLiteral("user_id"), a->id}}}));
        // Once rejected, the invitee can no longer join.
        a->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 51000));
        settle();
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 1, 0).size(), 0);
    }

    // Qt Test finds this by its _data suffix and runs the test below once per row, with cleanup()
    // in between.
    void ownerLeavingAloneCancelsForThePending_data()
    {
        QTest::addColumn<bool>("ownerJoined");
        QTest::newRow("after joining") << true;
        QTest::newRow("before its own join") << false;
    }

    // An invitee who has not answered does not keep a session alive: when the owner leaves and
    // nobody else is in, the session ends and the invitee is told.
    void ownerLeavingAloneCancelsForThePending()
    {
        QFETCH(bool, ownerJoined);
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        QVERIFY(owner && a);
        m_service.makeContacts(owner->id, a->id);
        const QString sessionId = createSession(owner, {a->id});
        // In the second row the owner sends leave_session without ever having joined, and the
        // outcome has to be the same.
        if (ownerJoined) {
            owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
            QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 1).size(), 1);
        }
        owner->channel->dispatch(QStringLiteral("leave_session"), {{QStringLiteral("session_id"), sessionId}});
        const QList<QJsonObject> cancelled = waitEvents(a, QStringLiteral("session_cancelled"), 1);
        QCOMPARE(cancelled, (QList<QJsonObject>{QJsonObject{{QStringLiteral("session_id"), sessionId}}}));
        QTRY_VERIFY_WITH_TIMEOUT(!sessionIds().contains(sessionId), 5000);
        // The invitee's list now shows the missed call.
        const QJsonArray entries = notificationsOf(a);
        // Anna was online and did get the call, so unlike the offline invitee of the first test
        // she owes her missed call to the cancellation.
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().toObject().value(QStringLiteral("type")).toString(), QStringLiteral("session:missed"));
    }

    // Adds a third user to a running session. Carl was not in the original invites, so his
    // successful join at the end shows that the later invitation counts as much as the first ones.
    void invitingOneMore()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        Client *c = makeClient(QStringLiteral("carl"));
        QVERIFY(owner && a && c);
        m_service.makeContacts(owner->id, a->id);
        m_service.makeContacts(owner->id, c->id);
        const QString sessionId = createSession(owner, {a->id});
        owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 1).size(), 1);

        owner->channel->dispatch(QStringLiteral("invite_to_session"),
                                 {{QStringLiteral("session_id"), sessionId},
                                  {QStringLiteral("user_id"), c->id},
                                  {QStringLiteral("properties"), QJsonObject{{QStringLiteral("video"), true}}},
                                  {QStringLiteral("join_with_video"), true}});
        const QList<QJsonObject> toC = waitEvents(c, QStringLiteral("session_invitation"), 1);
        QCOMPARE(toC.size(), 1);
        QCOMPARE(toC.first().value(QStringLiteral("session_id")).toString(), sessionId);
        QCOMPARE(toC.first().value(QStringLiteral("invited_by")).toObject().value(QStringLiteral("id")).toString(),
                 owner->id);
        // createSession set video to false, while this invitation says true. Carl must see the
        // value sent with his own invitation.
        QCOMPARE(toC.first().value(QStringLiteral("properties")).toObject().value(QStringLiteral("video")),
                 QJsonValue(true));
        c->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 54000));
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 2).size(), 2);
    }

    void vanishedMemberLeaves()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        QVERIFY(owner && a);
        m_service.makeContacts(owner->id, a->id);
        const QString sessionId = createSession(owner, {a->id});
        owner->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 50000));
        // Sent without waiting for the owner's join to be confirmed. Here only the number of
        // events at the owner matters, not their order.
        a->channel->dispatch(QStringLiteral("join_session"), joinPayload(sessionId, 51000));
        QCOMPARE(waitEvents(owner, QStringLiteral("participant_joined"), 2).size(), 2);
        // Anna's client goes away without leaving; after the grace time the service lets her go.
        a->channel.reset();
        // The timeout has to be longer than the grace set in initTestCase; whoever raises that
        // grace must raise this as well.
        const QList<QJsonObject> left = waitEvents(owner, QStringLiteral("participant_left"), 1, 5000);
        QCOMPARE(left, (QList<QJsonObject>{QJsonObject{{QStringLiteral("user_id"), a->id}}}));
    }

    // A report is stored exactly as sent, next to the id of the user who sent it. No session is
    // created here, so the report does not depend on one.
    void metricsAreRecorded()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        QVERIFY(owner);
        const QJsonObject metrics{{QStringLiteral("session_id"), QStringLiteral("s")},
                                  {QStringLiteral("session_duration"), QStringLiteral("00:01:02")},
                                  {QStringLiteral("version"), QStringLiteral("3.8.0")},
                                  {QStringLiteral("user_to"), QStringLiteral("u")},
                                  {QStringLiteral("audio_packets_sent"), 3},
                                  {QStringLiteral("audio_packets_received"), 0},
                                  {QStringLiteral("average_latency"), 12}};
        owner->channel->dispatch(QStringLiteral("report_metrics"), metrics);
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.state().value(QStringLiteral("metrics")).toArray().isEmpty(), 5000);
        // Metrics add up over the life of the service, so the newest entry is the one to look at.
        const QJsonObject recorded = m_service.state().value(QStringLiteral("metrics")).toArray().last().toObject();
        QCOMPARE(recorded.value(QStringLiteral("user_id")).toString(), owner->id);
        QCOMPARE(recorded.value(QStringLiteral("metrics")).toObject(), metrics);
    }

    // The forged channel uses the owner's real user id, so nothing but the token is wrong with it.
    void framesWithoutAValidTokenAreDropped()
    {
        Client *owner = makeClient(QStringLiteral("owner"));
        Client *a = makeClient(QStringLiteral("anna"));
        QVERIFY(owner && a);
        m_service.makeContacts(owner->id, a->id);
        // Sessions of earlier tests may still be open, hence a snapshot to compare with instead of
        // an empty list.
        const QStringList before = sessionIds();
        // A channel opened with a token that the service never issued.
        NetworkManager forged;
        QSignalSpy connected(&forged, &NetworkManager::connected);
        forged.open(owner->id, QStringLiteral("not-a-token"));
        // The connection itself succeeds even with an unknown token; it is the frames sent over it
        // that have no effect.
        QVERIFY(connected.wait(10000));
        forged.dispatch(QStringLiteral("create_session"), {{QStringLiteral("invites"), QJsonArray{a->id}}});
        settle();
        QCOMPARE(waitEvents(a, QStringLiteral("session_invitation"), 1, 0).size(), 0);
        // No new session (earlier tests' sessions may end meanwhile).
        const QStringList after = sessionIds();
        // Checks for a subset and not for equality: going from {x, y} to {y} passes because x
        // merely ended, while {y, z} fails because z is new.
        for (const QString &id : after)
            QVERIFY(before.contains(id));
    }

    // Takes one contact request all the way: sent, seen by the receiver, accepted, reported back
    // to the sender, and finally the contact removed again. The steps build on each other, so
    // their order matters.
    void contactRequestLifeCycle()
    {
        Client *ann = makeClient(QStringLiteral("ann"));
        Client *bob = makeClient(QStringLiteral("bob"), false);
        QVERIFY(ann && bob);
        // Rebuilds the address makeClient gave to bob. It is right only while bob is the client
        // made last, so no other client may be created before this line.
        const QString bobEmail = QStringLiteral("bob-%1@example.org").arg(m_serial);

        // An address that belongs to no account is answered with 404.
        QCOMPARE(rest(ann, 1, QStringLiteral("/me/invites"), {{QStringLiteral("email"), QStringLiteral("nobody@x")}}).first,
                 404);
        const auto sent = rest(ann, 1, QStringLiteral("/me/invites"), {{QStringLiteral("email"), bobEmail}});
        QCOMPARE(sent.first, 200);

        // Bob sees a pending request from Ann.
        QJsonArray bobs = notificationsOf(bob);
        QCOMPARE(bobs.size(), 1);
        QJsonObject request = bobs.first().toObject();
        QCOMPARE(request.value(QStringLiteral("type")).toString(), QStringLiteral("invite:received"));
        QCOMPARE(request.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
        QVERIFY(!request.value(QStringLiteral("created_at")).toString().isEmpty());
        const QJsonObject invite = request.value(QStringLiteral("invite")).toObject();
        QCOMPARE(invite.value(QStringLiteral("from")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), ann->id}, {QStringLiteral("name"), QStringLiteral("ann")}}));
        QCOMPARE(invite.value(QStringLiteral("to")).toObject().value(QStringLiteral("id")).toString(), bob->id);

        // Accepting makes them contacts and tells Ann.
        const QString path = QStringLiteral("/me/invites/%1/accept")
                                 .arg(ServerClient::pathSegment(invite.value(QStringLiteral("id")).toString()));
        // The accept path takes the id found inside the invite object, whereas deleting the
        // notification further down takes the id of the notification itself.
        QCOMPARE(rest(bob, 1, path).first, 200);
        const QJsonArray annsContacts = rest(ann, 0, QStringLiteral("/me/contacts")).second.array();
        QCOMPARE(annsContacts.size(), 1);
        const QJsonObject record = annsContacts.first().toObject();
        QVERIFY(!record.value(QStringLiteral("id")).toString().isEmpty());
        // Bob was made without a channel, so Ann sees him offline; Bob in turn sees Ann online in
        // his own list below.
        QCOMPARE(record.value(QStringLiteral("presence")).toString(), QStringLiteral("offline"));
        QCOMPARE(record.value(QStringLiteral("in_session")), QJsonValue(false));
        QCOMPARE(record.value(QStringLiteral("contact")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), bob->id}, {QStringLiteral("name"), QStringLiteral("bob")},
                              {QStringLiteral("email"), bobEmail}}));
        const QJsonArray bobsContacts = rest(bob, 0, QStringLiteral("/me/contacts")).second.array();
        QCOMPARE(bobsContacts.size(), 1);
        QCOMPARE(bobsContacts.first().toObject().value(QStringLiteral("presence")).toString(), QStringLiteral("online"));

        bobs = notificationsOf(bob);
        // Bob's own entry changes from pending to completed once he has accepted.
        QCOMPARE(bobs.first().toObject().value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
        const QJsonArray anns = notificationsOf(ann);
        QCOMPARE(anns.size(), 1);
        QCOMPARE(anns.first().toObject().value(QStringLiteral("type")).toString(), QStringLiteral("invite:accepted"));
        QCOMPARE(anns.first().toObject().value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
        QCOMPARE(anns.first().toObject().value(QStringLiteral("invite")).toObject().value(QStringLiteral("to"))
                     .toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("bob"));

        // Accepting twice fails.
        QCOMPARE(rest(bob, 1, path).first, 404);

        // Marking as seen answers with the new list.
        const auto seen = rest(ann, 2, QStringLiteral("/me/notifications/seen"));
        // The answer already carries the updated list, so no second request is needed to see the
        // change.
        QCOMPARE(seen.first, 200);
        QCOMPARE(seen.second.array().first().toObject().value(QStringLiteral("seen")), QJsonValue(true));

        // Deleting a notification, then the contact (by the other user's id).
        const QString notificationId = anns.first().toObject().value(QStringLiteral("id")).toString();
        QCOMPARE(rest(ann, 3, QStringLiteral("/me/notifications/") + ServerClient::pathSegment(notificationId)).first,
                 200);
        QCOMPARE(notificationsOf(ann).size(), 0);
        // One side's deletion removes the contact for both, as the two empty lists below show.
        QCOMPARE(rest(ann, 3, QStringLiteral("/me/contacts/") + ServerClient::pathSegment(bob->id)).first, 200);
        QCOMPARE(rest(ann, 0, QStringLiteral("/me/contacts")).second.array().size(), 0);
        QCOMPARE(rest(bob, 0, QStringLiteral("/me/contacts")).second.array().size(), 0);
    }

    // Neither user needs a channel here, since the whole exchange runs over REST.
    void rejectingARequest()
    {
        Client *ann = makeClient(QStringLiteral("ann"), false);
        Client *bob = makeClient(QStringLiteral("bob"), false);
        QVERIFY(ann && bob);
        const QString bobEmail = QStringLiteral("bob-%1@example.org").arg(m_serial);
        QCOMPARE(rest(ann, 1, QStringLiteral("/me/invites"), {{QStringLiteral("email"), bobEmail}}).first, 200);
        // The notifications page rejects with the sender's user id.
        QCOMPARE(rest(bob, 3, QStringLiteral("/me/contacts/") + ServerClient::pathSegment(ann->id)).first, 200);
        const QJsonArray bobs = notificationsOf(bob);
        QCOMPARE(bobs.size(), 1);
        // The rejected request is not deleted from Bob's list; it stays there and is marked
        // completed.
        QCOMPARE(bobs.first().toObject().value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
        QCOMPARE(rest(ann, 0, QStringLiteral("/me/contacts")).second.array().size(), 0);
    }

    void notificationTypeFilter()
    {
        Client *ann = makeClient(QStringLiteral("ann"), false);
        QVERIFY(ann);
        // Notifications are put straight into the account through the service's control interface,
        // so no call or contact request has to be staged first.
        m_service.control("POST", QStringLiteral("/control/notifications"),
                          {{QStringLiteral("user_id"), ann->id},
                           {QStringLiteral("notification"), QJsonObject{{QStringLiteral("type"), QStringLiteral("other:kind")}}}});
        m_service.control("POST", QStringLiteral("/control/notifications"),
                          {{QStringLiteral("user_id"), ann->id},
                           {QStringLiteral("notification"), QJsonObject{{QStringLiteral("type"), QStringLiteral("session:missed")},
                                                                        {QStringLiteral("status"), QStringLiteral("completed")}}}});
        const QJsonArray entries = notificationsOf(ann);
        // Two entries were added and one comes back: "session:missed" falls under the requested
        // type session, while "other:kind" falls under neither requested type.
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().toObject().value(QStringLiteral("type")).toString(), QStringLiteral("session:missed"));
    }

    // Runs two service instances in turn on the same file and port, and checks that a token, a
    // password and a profile change from the first still hold in the second.
    void savedStateSurvivesARestart()
    {
        // The run script keeps the service's accounts in a file, so a saved sign-in still works
        // after everything was stopped and started again.
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/state.json");
        QTcpServer probe;
        // Listening without a port number lets the system choose a free one. The number must be
        // read before close(), which gives the port back for the service to use.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString port = QString::number(probe.serverPort());
        probe.close();
        // Both instances get exactly these arguments, so the second finds the file the first wrote
        // and answers at the same address.
        const QStringList arguments{QStringLiteral("--persist"), file, QStringLiteral("--port"), port};

        // A network manager of its own keeps this test's requests apart from the shared
        // ServerClient that the other tests use through rest().
        QNetworkAccessManager network;
        auto call = [&network, port](const QByteArray &verb, const QString &path, const QByteArray &token,
                                     const QByteArray &body) {
            QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port, path)));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            // An empty token means a request without any Authorization header, as sign-up and
            // sign-in need.
            if (!token.isEmpty())
                request.setRawHeader("Authorization", "Bearer " + token);
            QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            finished.wait(10000);
            const QPair<int, QByteArray> result{
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
            delete reply;
            return result;
        };

        // Declared outside the block, because it has to outlive the first instance to be tried on
        // the second.
        QByteArray token;
        {
            // The block ends this instance's life before the file is examined and before the
            // second one starts on the same port.
            StandInService first;
            QVERIFY(first.start(arguments));
            QCOMPARE(call("POST", QStringLiteral("/auth/signup"), QByteArray(),
                          R"({"name":"Kept","email":"kept@example.org","password":"pw"})").first, 200);
            const auto signin = call("POST", QStringLiteral("/auth/signin"), QByteArray(),
                                     R"({"email":"kept@example.org","password":"pw","os":"linux"})");
            QCOMPARE(signin.first, 200);
            token = QJsonDocument::fromJson(signin.second).object().value(QStringLiteral("access")).toString().toUtf8();
            QVERIFY(!token.isEmpty());
            // Changes something that sign-up did not set, which gives the test a value to
            // recognise after the restart.
            QCOMPARE(call("PATCH", QStringLiteral("/me/"), token, R"({"company":"Acme"})").first, 200);
            // Drops connections kept open to the first instance, so that the next request to the
            // same address and port does not try to reuse one of them.
            network.clearConnectionCache();
        }
        // The saved file holds no usable token.
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(!saved.readAll().contains(token));
        // Masks out the two read bits for group and others and expects nothing to remain:
        // rw------- passes, rw-r--r-- fails.
        QCOMPARE(saved.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

        StandInService second;
        QVERIFY(second.start(arguments));
        // No new sign-in comes before this request; the token issued by the first instance must be
        // accepted as it is.
        const auto me = call("GET", QStringLiteral("/me"), token, QByteArray());
        QCOMPARE(me.first, 200);
        QCOMPARE(QJsonDocument::fromJson(me.second).object().value(QStringLiteral("company")).toString(),
                 QStringLiteral("Acme"));
        // The password has to survive as well, not just the token.
        QCOMPARE(call("POST", QStringLiteral("/auth/signin"), QByteArray(),
                      R"({"email":"kept@example.org","password":"pw","os":"linux"})").first, 200);
    }

    // Every row is a path that needs a signed-in user. A new endpoint of that kind can be covered
    // by adding a row.
    void unauthenticatedRequestsAreRefused_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("me") << 0 << "/me";
        QTest::newRow("contacts") << 0 << "/me/contacts";
        QTest::newRow("invite") << 1 << "/me/invites";
        QTest::newRow("notifications") << 0 << "/me/notifications?type[]=invite&type[]=session";
        QTest::newRow("capabilities") << 0 << "/client/capabilities";
        QTest::newRow("stun") << 0 << "/client/stun";
    }

    void unauthenticatedRequestsAreRefused()
    {
        QFETCH(int, method);
        QFETCH(QString, path);
        // A plain local object, not registered with the service and without a channel. Its token
        // is enough, as rest() reads nothing else from the client.
        Client nobody;
        nobody.token = QStringLiteral("forged");
        QCOMPARE(rest(&nobody, method, path).first, 401);
    }
};

// Provides a main() with a QCoreApplication, which gives the waits their event loop without
// needing a display. The moc output is included after it because the Q_OBJECT class is defined in
// a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestStandInService)
#include "tst_standinservice.moc"
