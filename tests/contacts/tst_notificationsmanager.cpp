// The notifications manager against the stand-in service over TLS: the badge, failed and
// malformed replies, the pause during sessions, marking as seen (whose answer no older poll may
// undo), and sign-out forgetting the list.
#include "Logger.h"
#include "NotificationsManager.h"
#include "ServerClient.h"
#include "StandInService.h"
#include "User.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {
const QString kPath = QStringLiteral("/me/notifications?type[]=invite&type[]=session");

QJsonArray parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).array();
}
} // namespace

class TestNotificationsManager : public QObject
{
    Q_OBJECT

private:
    StandInService m_service;
    NotificationsManager *m_manager = nullptr;
    QString m_me;
    QString m_token;

    void signIn()
    {
        auto *user = new User;
        user->setId(m_me);
        user->setToken(m_token);
        ServerClient::instance()->setToken(m_token);
        m_manager->setUser(user);
    }

    void route(const QJsonObject &extra)
    {
        QJsonObject rule{{QStringLiteral("path"), QStringLiteral("/me/notifications")},
                         {QStringLiteral("method"), QStringLiteral("GET")},
                         {QStringLiteral("count"), 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            rule.insert(it.key(), it.value());
        m_service.addRoute(rule);
    }

    int fetches()
    {
        return m_service.requestsTo(kPath).size();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_service.configureClient();
        m_me = m_service.createUser(QStringLiteral("me"), QStringLiteral("me@example.org"), QStringLiteral("pw-me-1"));
        m_token = m_service.tokenFor(m_me);
        m_service.notify(m_me, {{QStringLiteral("type"), QStringLiteral("session:missed")},
                                {QStringLiteral("status"), QStringLiteral("completed")}});
        m_service.notify(m_me, {{QStringLiteral("type"), QStringLiteral("invite:accepted")},
                                {QStringLiteral("status"), QStringLiteral("completed")}});
        m_manager = new NotificationsManager(this);
    }

    void init()
    {
        m_service.clearRoutes();
        // The test makes every fetch itself: the timer's polls, which a session stops, would race
        // the routes set for one request.
        m_manager->setActiveSession(true);
        if (!m_manager->user())
            signIn();
        m_manager->fetchNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->notifications().size() >= 2, 10000);
        // Any fetch still on its way from the test before lands before the log is cleared.
        QTest::qWait(300);
        m_service.clearRequests();
    }

    void badge_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("badge");
        QTest::newRow("seen, unseen, no seen") << QByteArray(R"([{"id":"a","seen":true},{"id":"b","seen":false},{"id":"c"}])") << 3 << 2;
        QTest::newRow("seen not a bool") << QByteArray(R"([{"id":"a","seen":"true"},{"id":"b","seen":1}])") << 2 << 2;
        QTest::newRow("entries without an id skipped")
            << QByteArray(R"([{"id":"a"},{"seen":false},{"id":""},{"id":5},7,"x",null,{"id":"b","seen":true}])") << 2 << 1;
        QTest::newRow("empty") << QByteArray("[]") << 0 << 0;
    }

    void badge()
    {
        QFETCH(QByteArray, list);
        QFETCH(int, entries);
        QFETCH(int, badge);
        NotificationsManager manager;
        QSignalSpy badgeChanged(&manager, &NotificationsManager::badgeChanged);
        QSignalSpy listChanged(&manager, &NotificationsManager::notificationsChanged);
        manager.apply(parse(list));
        QCOMPARE(manager.notifications().size(), entries);
        QCOMPARE(manager.badge(), badge);
        QCOMPARE(badgeChanged.count(), badge != 0 ? 1 : 0);
        QCOMPARE(listChanged.count(), 1);
        // The same list again: a new list, the same badge.
        manager.apply(parse(list));
        QCOMPARE(badgeChanged.count(), badge != 0 ? 1 : 0);
        QCOMPARE(listChanged.count(), 2);
    }

    // A reply that is no list, an error or a dropped connection keeps the list and the badge, and
    // is logged; only a real empty list empties them.
    void failedFetchesKeepTheList_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("remaining");
        QTest::newRow("object") << "reply" << "{\"notifications\":[]}" << 2;
        QTest::newRow("not JSON") << "reply" << "Service Unavailable" << 2;
        QTest::newRow("server error") << "fail" << "" << 2;
        QTest::newRow("empty list") << "reply" << "[]" << 0;
    }

    void failedFetchesKeepTheList()
    {
        QFETCH(QString, action);
        QFETCH(QString, body);
        QFETCH(int, remaining);
        const QString failed = QStringLiteral("NotificationsManager - Failed to fetch notifications");
        const int logged = Logger::instance()->console().count(failed);
        QSignalSpy changed(m_manager, &NotificationsManager::notificationsChanged);
        route({{QStringLiteral("action"), action}, {QStringLiteral("body"), body},
               {QStringLiteral("status"), action == QLatin1String("fail") ? 500 : 200}});
        m_manager->fetchNotifications();
        if (remaining == 0) {
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->notifications().size(), 0, 10000);
            QCOMPARE(m_manager->badge(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(fetches(), 1, 10000);
            QTest::qWait(500);
            QCOMPARE(changed.count(), 0);
            QCOMPARE(m_manager->notifications().size(), remaining);
            QCOMPARE(m_manager->badge(), 2);
            QCOMPARE(Logger::instance()->console().count(failed), logged + 1);
        }
    }

    // No fetch during a session, also not on sign-in; after it the polls come back.
    void pausedDuringSessions()
    {
        m_manager->setActiveSession(true);
        signIn();
        QTest::qWait(6000);
        QCOMPARE(fetches(), 0);
        m_manager->setActiveSession(false);
        QTRY_VERIFY_WITH_TIMEOUT(fetches() >= 1, 6000);
    }

    // Leaving the page marks the list as seen; the answer replaces the list, and a poll that was
    // sent before but answers after cannot bring the unseen badge back.
    void markAsSeen()
    {
        const QByteArray before = QJsonDocument(m_manager->notifications()).toJson(QJsonDocument::Compact);
        route({{QStringLiteral("action"), QStringLiteral("reply")},
               {QStringLiteral("body"), QString::fromUtf8(before)},
               {QStringLiteral("seconds"), 1.5}});
        m_manager->fetchNotifications();
        QTest::qWait(200);
        QSignalSpy badge(m_manager, &NotificationsManager::badgeChanged);
        m_manager->markNotificationsAsSeen();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->badge(), 0, 10000);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/me/notifications/seen")).size(), 1);
        QTest::qWait(2000);
        QCOMPARE(fetches(), 1);
        QCOMPARE(m_manager->badge(), 0);
        QCOMPARE(badge.count(), 1);
    }

    // A mark as seen that fails is logged as such, never as a failed fetch, and keeps the badge.
    void failedMarkAsSeenIsLoggedAsSuch_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("body");
        QTest::newRow("server error") << "fail" << "";
        QTest::newRow("not a list") << "reply" << "{\"seen\":true}";
    }

    void failedMarkAsSeenIsLoggedAsSuch()
    {
        QFETCH(QString, action);
        QFETCH(QString, body);
        const QString markFailed = QStringLiteral("NotificationsManager - Failed to mark notifications as seen");
        const QString fetchFailed = QStringLiteral("NotificationsManager - Failed to fetch notifications");
        const int marks = Logger::instance()->console().count(markFailed);
        const int fetchesFailed = Logger::instance()->console().count(fetchFailed);
        const int badge = m_manager->badge();
        m_service.addRoute({{QStringLiteral("path"), QStringLiteral("/me/notifications/seen")},
                            {QStringLiteral("method"), QStringLiteral("PATCH")},
                            {QStringLiteral("count"), 1},
                            {QStringLiteral("action"), action},
                            {QStringLiteral("body"), body},
                            {QStringLiteral("status"), action == QLatin1String("fail") ? 500 : 200}});
        m_manager->markNotificationsAsSeen();
        QTRY_COMPARE_WITH_TIMEOUT(Logger::instance()->console().count(markFailed), marks + 1, 10000);
        QCOMPARE(Logger::instance()->console().count(fetchFailed), fetchesFailed);
        QCOMPARE(m_manager->badge(), badge);
    }

    // Signing out forgets the list and the badge; an answer meant for the earlier sign-in is
    // ignored.
    void signOutForgets()
    {
        m_service.notify(m_me, {{QStringLiteral("type"), QStringLiteral("session:missed")}});
        m_manager->fetchNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->badge() > 0, 10000);
        route({{QStringLiteral("action"), QStringLiteral("delay")}, {QStringLiteral("seconds"), 1}});
        m_manager->fetchNotifications();
        QTest::qWait(200);
        QSignalSpy badge(m_manager, &NotificationsManager::badgeChanged);
        m_manager->setUser(nullptr);
        QCOMPARE(m_manager->notifications().size(), 0);
        QCOMPARE(m_manager->badge(), 0);
        QTest::qWait(1500);
        QCOMPARE(m_manager->notifications().size(), 0);
        QCOMPARE(m_manager->badge(), 0);
        QCOMPARE(badge.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestNotificationsManager)
#include "tst_notificationsmanager.moc"
