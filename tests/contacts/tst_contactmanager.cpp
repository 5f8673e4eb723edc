// The contact manager: the merge of replies into the contact list, and its work against the
// stand-in service over TLS: failed and malformed replies, one fetch at a time, deletions and
// contact requests with escaped ids, and sign-out forgetting the list.
#include "Contact.h"
#include "ContactManager.h"
#include "ContactModel.h"
#include "ContactModelFilterName.h"
#include "Controller.h"
#include "Logger.h"
#include "ServerClient.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "StandInService.h"
#include "User.h"
#include "UserManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {
QJsonObject record(const QString &id, const QString &name, const QString &presence)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("presence"), presence},
            {QStringLiteral("in_session"), false},
            {QStringLiteral("contact"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u-") + id},
                                                    {QStringLiteral("name"), name},
                                                    {QStringLiteral("email"), name + QStringLiteral("@example.org")}}}};
}

// "A" is a contact record of id A named A, online; "A-" the same offline; anything else (JSON
// text such as 5, "x" or {"id":7}) stands for itself.
QJsonArray records(const QStringList &items)
{
    QJsonArray array;
    for (const QString &item : items) {
        if (item.size() <= 2 && item.at(0).isUpper()) {
            const QString id = item.left(1);
            array.append(record(id, id, item.endsWith(QLatin1Char('-')) ? QStringLiteral("offline") : QStringLiteral("online")));
        } else {
            array.append(QJsonDocument::fromJson("[" + item.toUtf8() + "]").array().first());
        }
    }
    return array;
}

QStringList idsOf(const QList<Contact *> &contacts)
{
    QStringList ids;
    for (Contact *contact : contacts)
        ids.append(contact->id() + (contact->presence() == QLatin1String("offline") ? QStringLiteral("-") : QString()));
    return ids;
}

int logCount(const QString &text)
{
    return Logger::instance()->console().count(text);
}
} // namespace

class TestContactManager : public QObject
{
    Q_OBJECT

private:
    StandInService m_service;
    Controller *m_controller = nullptr;
    ContactManager *m_contacts = nullptr;
    QString m_me, m_ann, m_bob, m_slash, m_dots, m_carol;
    QString m_token;

    void signIn()
    {
        auto *user = new User;
        user->setId(m_me);
        user->setName(QStringLiteral("me"));
        user->setToken(m_token);
        ServerClient::instance()->setToken(m_token);
        m_controller->userManager()->setUser(user);
    }

    void signOut()
    {
        m_controller->userManager()->setUser(nullptr);
    }

    // One poll, as the timer runs it.
    void poll()
    {
        QTimerEvent tick(0);
        QCoreApplication::sendEvent(m_contacts, &tick);
    }

    QString canned(const QStringList &presences)
    {
        // The real list of "me", each contact with the given presence.
        const QString ids[] = {m_ann, m_bob, m_slash, m_dots};
        QJsonArray list;
        for (int i = 0; i < presences.size(); ++i) {
            list.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("r-") + QString::number(i)},
                                    {QStringLiteral("presence"), presences.at(i)},
                                    {QStringLiteral("in_session"), false},
                                    {QStringLiteral("contact"), QJsonObject{{QStringLiteral("id"), ids[i]},
                                                                            {QStringLiteral("name"), QStringLiteral("n") + QString::number(i)}}}});
        }
        return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    }

    void routeContacts(const QJsonObject &extra)
    {
        QJsonObject rule{{QStringLiteral("path"), QStringLiteral("/me/contacts")},
                         {QStringLiteral("method"), QStringLiteral("GET")},
                         {QStringLiteral("user_id"), m_me},
                         {QStringLiteral("count"), 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            rule.insert(it.key(), it.value());
        m_service.addRoute(rule);
    }

    QStringList deletePaths()
    {
        QStringList paths;
        const QJsonArray requests = m_service.requests();
        for (const QJsonValue &entry : requests) {
            if (entry.toObject().value(QStringLiteral("method")).toString() == QLatin1String("DELETE"))
                paths.append(entry.toObject().value(QStringLiteral("path")).toString());
        }
        return paths;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QVERIFY(m_service.start());
        m_service.configureClient();
        m_me = m_service.createUser(QStringLiteral("me"), QStringLiteral("me@example.org"), QStringLiteral("pw-me-1"));
        m_ann = m_service.createUser(QStringLiteral("Ann"), QStringLiteral("ann@example.org"), QStringLiteral("pw-ann-1"));
        m_bob = m_service.createUser(QStringLiteral("Bob"), QStringLiteral("bob@example.org"), QStringLiteral("pw-bob-1"));
        // Ids that must travel as one path segment, or not at all.
        m_slash = m_service.createUser(QStringLiteral("Slash"), QStringLiteral("slash@example.org"),
                                       QStringLiteral("pw-slash-1"), QStringLiteral("a/b"));
        m_dots = m_service.createUser(QStringLiteral("Dots"), QStringLiteral("dots@example.org"),
                                      QStringLiteral("pw-dots-1"), QStringLiteral(".."));
        m_carol = m_service.createUser(QStringLiteral("Carol"), QStringLiteral("carol@example.org"), QStringLiteral("pw-carol-1"));
        QCOMPARE(m_slash, QStringLiteral("a/b"));
        QCOMPARE(m_dots, QStringLiteral(".."));
        m_token = m_service.tokenFor(m_me);

        m_controller = new Controller;
        m_contacts = m_controller->contactManager();
        // The test makes every fetch itself: a timer's poll would race the canned replies.
        m_contacts->setActiveSession(true);
        signIn();
    }

    void cleanupTestCase()
    {
        signOut();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete m_controller;
    }

    void init()
    {
        m_service.clearRoutes();
        for (const QString &other : {m_ann, m_bob, m_slash, m_dots})
            m_service.makeContacts(m_me, other);
        if (!m_controller->userManager()->user())
            signIn();
        m_contacts->fetchContacts();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactList().size(), 4, 10000);
        m_service.clearRequests();
    }

    void merge_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("reply");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("resets");
        QTest::addColumn<int>("presenceChanges");
        QTest::newRow("new contact at the end") << QStringList{"A"} << QStringList{"A", "B-"} << QStringList{"A", "B-"} << 1 << 0;
        QTest::newRow("identical") << QStringList{"A", "B"} << QStringList{"A", "B"} << QStringList{"A", "B"} << 0 << 0;
        QTest::newRow("two adjacent dropped") << QStringList{"A", "B", "C", "D"} << QStringList{"A", "D"}
                                              << QStringList{"A", "D"} << 1 << 0;
        QTest::newRow("presence changed") << QStringList{"A", "B"} << QStringList{"A-", "B"} << QStringList{"A-", "B"} << 0 << 1;
        QTest::newRow("duplicate, the later wins") << QStringList{} << QStringList{"A", "A-"} << QStringList{"A-"} << 1 << 0;
        QTest::newRow("malformed elements skipped")
            << QStringList{"A"}
            << QStringList{"A", "5", "\"x\"", "null", "{}", "{\"id\":7}", "{\"id\":\"\"}", "[\"B\"]", "B"}
            << QStringList{"A", "B"} << 1 << 0;
        QTest::newRow("empty list") << QStringList{"A", "B"} << QStringList{} << QStringList{} << 1 << 0;
    }

    void merge()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, reply);
        QFETCH(QStringList, after);
        QFETCH(int, resets);
        QFETCH(int, presenceChanges);
        // A manager of its own, without a controller: the merge alone.
        ContactManager manager;
        manager.merge(records(before));
        QPointer<Contact> first = manager.contactList().value(0);
        QSignalSpy reset(manager.model(), &QAbstractItemModel::modelReset);
        QSignalSpy changed(&manager, &ContactManager::contactsChanged);
        QSignalSpy presence(&manager, &ContactManager::contactPresenceChanged);
        manager.merge(records(reply));
        QCOMPARE(idsOf(manager.contactList()), after);
        QCOMPARE(reset.count(), resets);
        QCOMPARE(changed.count(), resets);
        QCOMPARE(presence.count(), presenceChanges);
        QCOMPARE(manager.model()->rowCount(), after.size());
        // Dropped contacts are released once the event loop runs; kept ones are the same objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!before.isEmpty() && !after.isEmpty() && before.first().left(1) == after.first().left(1))
            QCOMPARE(manager.contactList().first(), first.data());
        else if (!before.isEmpty() && after.isEmpty())
            QVERIFY(first.isNull());
    }

    // A reply with the same bytes as the one last merged is taken as that merge again: each
    // contact's userUpdated() and nothing else. Whatever changed the contacts in between (another
    // list, a sign-out, a failed reply that changed nothing) decides whether that still holds.
    void repeatedReply_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("resets");
        QTest::addColumn<int>("userUpdates");
        // userUpdates counts the signals of the contacts held before the repeated reply.
        QTest::newRow("nothing") << "" << QStringList{"A", "B-"} << 0 << 2;
        QTest::newRow("another list merged") << "merge" << QStringList{"A", "B-"} << 1 << 1;
        QTest::newRow("signed out") << "signout" << QStringList{"A", "B-"} << 1 << 0;
        QTest::newRow("a reply that is no list") << "object" << QStringList{"A", "B-"} << 0 << 2;
    }

    void repeatedReply()
    {
        QFETCH(QString, between);
        QFETCH(QStringList, after);
        QFETCH(int, resets);
        QFETCH(int, userUpdates);
        ContactManager manager;
        const QByteArray body = QJsonDocument(records({"A", "B-"})).toJson();
        QVERIFY(manager.applyReply(body));
        if (between == QLatin1String("merge"))
            manager.merge(records({"A-", "C"}));
        else if (between == QLatin1String("signout"))
            manager.setUser(nullptr);
        else if (between == QLatin1String("object"))
            QVERIFY(!manager.applyReply("{\"contacts\":[]}"));
        QSignalSpy reset(manager.model(), &QAbstractItemModel::modelReset);
        int updates = 0;
        for (Contact *contact : manager.contactList())
            connect(contact, &Contact::userUpdated, &manager, [&updates] { ++updates; });
        QVERIFY(manager.applyReply(body));
        QCOMPARE(idsOf(manager.contactList()), after);
        QCOMPARE(reset.count(), resets);
        QCOMPARE(updates, userUpdates);
    }

    // A reply that is no list, an error or a dropped connection is a failed fetch: the list stays
    // and a line is logged. Only a real empty list empties it.
    void failedFetchesKeepTheList_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("remaining");
        QTest::newRow("object") << "reply" << "{\"contacts\":[]}" << 4;
        QTest::newRow("not JSON") << "reply" << "<html>busy</html>" << 4;
        QTest::newRow("server error") << "fail" << "" << 4;
        QTest::newRow("dropped connection") << "drop" << "" << 4;
        QTest::newRow("empty list") << "reply" << "[]" << 0;
    }

    void failedFetchesKeepTheList()
    {
        QFETCH(QString, action);
        QFETCH(QString, body);
        QFETCH(int, remaining);
        QSignalSpy changed(m_contacts, &ContactManager::contactsChanged);
        const int failures = logCount(QStringLiteral("ContactManager - Failed to fetch contacts"));
        routeContacts(action == QLatin1String("reply")
                          ? QJsonObject{{QStringLiteral("action"), action}, {QStringLiteral("body"), body}}
                          // The network layer sends a GET again once when its connection drops.
                          : QJsonObject{{QStringLiteral("action"), action}, {QStringLiteral("status"), 500},
                                        {QStringLiteral("count"), 5}});
        m_contacts->fetchContacts();
        if (remaining == 0) {
            QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactList().size(), 0, 10000);
            QCOMPARE(changed.count(), 1);
        } else {
            // The manager's own poll may fail a fetch of its own meanwhile: one line at least.
            QTRY_VERIFY_WITH_TIMEOUT(logCount(QStringLiteral("ContactManager - Failed to fetch contacts")) > failures, 10000);
            QCOMPARE(m_contacts->contactList().size(), remaining);
            QCOMPARE(changed.count(), 0);
        }
    }

    // At most one fetch is in flight: polls while one hangs send nothing more, and the fetch that
    // follows a deletion waits for it, so an answer from before the deletion cannot bring the
    // deleted contact back after the newer list was shown.
    void oneFetchAtATime()
    {
        const QString bobRecord = m_contacts->contactWithUserId(m_bob)->id();
        // The poll in flight answers late with the list as it was, Bob in it.
        routeContacts({{QStringLiteral("action"), QStringLiteral("reply")},
                       {QStringLiteral("body"), canned({"online", "online", "online", "online"})},
                       {QStringLiteral("seconds"), 2}});
        for (int i = 0; i < 5; ++i)
            poll();
        QTest::qWait(300);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/me/contacts")).size(), 1);

        QSignalSpy deleted(m_contacts, &ContactManager::contactDeleted);
        m_contacts->deleteContact(m_bob);
        QCOMPARE(deleted.count(), 1);
        QCOMPARE(deleted.first().first().toString(), m_bob);
        // Both answers arrive; Bob stays gone.
        QTRY_COMPARE_WITH_TIMEOUT(m_service.requestsTo(QStringLiteral("/me/contacts")).size(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_contacts->contactWithUserId(m_bob), 10000);
        QTest::qWait(1500);
        QVERIFY(!m_contacts->contactWithUserId(m_bob));
        QVERIFY(!m_contacts->contactWithId(bobRecord));
        QCOMPARE(m_contacts->contactList().size(), 3);
    }

    // Ids go into the path as one escaped segment; ids that cannot (empty, "." and "..", which the
    // URL layer would resolve to "/me") send nothing and delete nobody.
    void deleteContactPaths_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "bob" << "/me/contacts/bob";
        QTest::newRow("slash") << "a/b" << "/me/contacts/a%2Fb";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("empty") << "" << "";
    }

    void deleteContactPaths()
    {
        QFETCH(QString, userId);
        QFETCH(QString, path);
        if (userId == QLatin1String("bob"))
            userId = m_bob, path = QStringLiteral("/me/contacts/") + m_bob;
        QSignalSpy deleted(m_contacts, &ContactManager::contactDeleted);
        const int refusals = logCount(QStringLiteral("ContactManager - Not deleting a contact without a user id"));
        m_contacts->deleteContact(userId);
        QTest::qWait(500);
        if (path.isEmpty()) {
            QCOMPARE(deleted.count(), 0);
            QCOMPARE(deletePaths(), QStringList());
            QCOMPARE(logCount(QStringLiteral("ContactManager - Not deleting a contact without a user id")), refusals + 1);
            QCOMPARE(m_controller->userManager()->user() != nullptr, true);
        } else {
            QCOMPARE(deleted.count(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(deletePaths(), QStringList{path}, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_contacts->contactWithUserId(userId), 10000);
        }
    }

    void contactRequest_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("serviceFails");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no such account") << "nobody@example.org" << false << "User not found";
        QTest::newRow("service failure") << "carol@example.org" << true << "Your contact request could not be sent";
        QTest::newRow("sent") << "carol@example.org" << false << "";
    }

    void contactRequest()
    {
        QFETCH(QString, email);
        QFETCH(bool, serviceFails);
        QFETCH(QString, failure);
        if (serviceFails)
            m_service.addRoute({{QStringLiteral("path"), QStringLiteral("/me/invites")},
                                {QStringLiteral("action"), QStringLiteral("fail")},
                                {QStringLiteral("status"), 503}, {QStringLiteral("count"), 1}});
        QSignalSpy failed(m_contacts, &ContactManager::contactRequestFailed);
        const int logged = logCount(QStringLiteral("ContactManager - Contact request failed"));
        m_contacts->sendContactRequest(email);
        QTRY_COMPARE_WITH_TIMEOUT(m_service.requestsTo(QStringLiteral("/me/invites")).size(), 1, 10000);
        QTest::qWait(500);
        if (failure.isEmpty()) {
            QCOMPARE(failed.count(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
            QCOMPARE(failed.first().first().toString(), failure);
            QCOMPARE(logCount(QStringLiteral("ContactManager - Contact request failed")), logged + 1);
        }
        const QByteArray body = StandInService::body(m_service.requestsTo(QStringLiteral("/me/invites")).first().toObject());
        QCOMPARE(QJsonDocument::fromJson(body).object().value(QStringLiteral("email")).toString(), email);
    }

    // Presence changes announce themselves only with the setting on; the views re-sort either way.
    void presenceChange_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::newRow("notifications on") << true;
        QTest::newRow("notifications off") << false;
    }

    void presenceChange()
    {
        QFETCH(bool, notify);
        m_controller->settingsManager()->setNotificateUserPresence(notify);
        // Everyone online for one poll, then the real list (everyone offline) again.
        routeContacts({{QStringLiteral("action"), QStringLiteral("reply")},
                       {QStringLiteral("body"), canned({"online", "offline", "offline", "offline"})}});
        m_contacts->fetchContacts();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactWithUserId(m_ann)->presence(), QStringLiteral("online"), 10000);
        QCOMPARE(m_contacts->contacts()->index(0, 0).data(ContactModel::NameRole).toString(), QStringLiteral("n0"));
        QSignalSpy presence(m_contacts, &ContactManager::contactPresenceChanged);
        // The canned list had other record ids: the real one replaces every contact, silently.
        m_contacts->fetchContacts();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactWithUserId(m_ann)->name(), QStringLiteral("Ann"), 10000);
        QCOMPARE(presence.count(), 0);

        const QString annRecord = m_contacts->contactWithUserId(m_ann)->id();
        QJsonArray online;
        for (Contact *contact : m_contacts->contactList()) {
            QJsonObject entry{{QStringLiteral("id"), contact->id()}, {QStringLiteral("presence"),
                              contact->id() == annRecord ? QStringLiteral("online") : QStringLiteral("offline")},
                              {QStringLiteral("contact"), contact->user()}};
            online.append(entry);
        }
        routeContacts({{QStringLiteral("action"), QStringLiteral("reply")},
                       {QStringLiteral("body"), QString::fromUtf8(QJsonDocument(online).toJson(QJsonDocument::Compact))}});
        m_contacts->fetchContacts();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactWithUserId(m_ann)->presence(), QStringLiteral("online"), 10000);
        QCOMPARE(m_contacts->contacts()->index(0, 0).data(ContactModel::NameRole).toString(), QStringLiteral("Ann"));
        QCOMPARE(presence.count(), notify ? 1 : 0);
        if (notify)
            QCOMPARE(presence.first().first().toString(), QStringLiteral("online"));
        m_controller->settingsManager()->setNotificateUserPresence(true);
    }

    // Signing out forgets the list and the queue at once; an answer meant for the earlier sign-in
    // fills nothing, and the next sign-in announces no presence changes.
    void signOutForgets()
    {
        Contact *ann = m_contacts->contactWithUserId(m_ann);
        m_controller->sessionManager()->addToQueue(ann);
        QCOMPARE(m_controller->sessionManager()->queue().size(), 1);
        // Everyone online in the list shown before signing out.
        routeContacts({{QStringLiteral("action"), QStringLiteral("reply")},
                       {QStringLiteral("body"), canned({"online", "online", "online", "online"})}});
        m_contacts->fetchContacts();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactList().first()->presence(), QStringLiteral("online"), 10000);
        // A poll answered late.
        routeContacts({{QStringLiteral("action"), QStringLiteral("reply")},
                       {QStringLiteral("body"), canned({"offline", "offline", "offline", "offline"})},
                       {QStringLiteral("seconds"), 1}});
        poll();

        QSignalSpy changed(m_contacts, &ContactManager::contactsChanged);
        QSignalSpy presence(m_contacts, &ContactManager::contactPresenceChanged);
        signOut();
        QCOMPARE(m_contacts->contactList().size(), 0);
        QCOMPARE(m_contacts->model()->rowCount(), 0);
        QCOMPARE(m_contacts->contacts()->rowCount(), 0);
        QVERIFY(m_controller->sessionManager()->queue().isEmpty());
        QVERIFY(changed.count() >= 1);
        QTest::qWait(2000);
        QCOMPARE(m_contacts->contactList().size(), 0);

        signIn();
        QTRY_COMPARE_WITH_TIMEOUT(m_contacts->contactList().size(), 4, 10000);
        QTest::qWait(500);
        QCOMPARE(presence.count(), 0);
    }
};

QTEST_MAIN(TestContactManager)
#include "tst_contactmanager.moc"
