#include "platform/DesktopNotifier.h"

#include "FakeNotifications.h"

#include <QCoreApplication>
#include <QTest>

// What a desktop notification carries to the notification server. The server is a recording
// stand-in on a bus of the test's own: no real notification server runs here.
class TestDesktopNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QVERIFY(m_server.start());
    }

    void init() { m_server.clear(); }

    void post_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("body");
        QTest::newRow("plain text unchanged") << "Ann is online" << "Ann is now available" << "Ann is now available";
        // Names come from other users: servers would render them as markup (or links, images).
        QTest::newRow("markup in a name") << "Invitation" << "<b>Bob</b> invites you"
                                          << "&lt;b&gt;Bob&lt;/b&gt; invites you";
        QTest::newRow("image tag") << "Invitation" << "<img src=\"file:///etc/passwd\"/>"
                                   << "&lt;img src=&quot;file:///etc/passwd&quot;/&gt;";
        QTest::newRow("entity and ampersand") << "Eve & Co" << "Eve &amp; Co &lt;" << "Eve &amp;amp; Co &amp;lt;";
    }

    void post()
    {
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, body);
        DesktopNotifier::post(title, message);
        QVERIFY(m_server.waitFor(1));
        QCOMPARE(m_server.notifications().size(), 1);
        const FakeNotifications::Notification n = m_server.notifications().constFirst();
        QCOMPARE(n.appName, QStringLiteral("Tallowmere"));
        // The summary is plain text by the protocol and stays as it is.
        QCOMPARE(n.summary, title);
        QCOMPARE(n.body, body);
        QCOMPARE(n.replacesId, 0u);
        QVERIFY(n.actions.isEmpty());
    }

private:
    FakeNotifications m_server;
};

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
