/*
 * Checks how Controller wires its managers together: the order they are created and destroyed in,
 * how a user or an active session set in one place reaches the others, and what the full-screen
 * calls announce. Each test builds its own Controller, and the previous one is gone by then, as
 * Controller::instance() is expected to follow the living object. Signals are recorded in lists or
 * spies and compared afterwards, so order counts as well as content.
 */
#include "Controller.h"
#include "User.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

class TestController : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests, so the names are in place before the first
    // Controller exists.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
    }

    void createsManagersInOrder()
    {
        Controller controller;
        QCOMPARE(Controller::instance(), &controller);
        QCOMPARE(controller.logger(), Logger::instance());

        const QList<QObject *> expected = {
            controller.logger(), controller.settingsManager(), controller.networkManager(),
            controller.userManager(), controller.contactManager(), controller.notificationsManager(),
            controller.sessionManager(), controller.cameraManager(), controller.fileManager(),
            controller.recordingManager(), controller.kernel(), controller.audioManager(),
        };
        // children() lists objects in the order they were added to the parent, so filtering it
        // gives the creation order. Children that are not in the expected list are skipped and may
        // sit anywhere between.
        QList<QObject *> managers;
        for (QObject *child : controller.children()) {
            if (expected.contains(child))
                managers.append(child);
        }
        QCOMPARE(managers, expected);
        // The parent owns its children, which is what ties each manager's lifetime to the
        // controller.
        for (QObject *manager : expected)
            QCOMPARE(manager->parent(), &controller);
        QVERIFY(!controller.plugin());
        QVERIFY(!controller.development());
        QVERIFY(!controller.isFullscreen());
    }

    void userReachesEveryManager()
    {
        Controller controller;
        QList<QObject *> order;
        // The list is in the order the notifications are expected: contacts, notifications, then
        // network. Moving a connection inside Controller can break this test even if every manager
        // still gets the user.
        const QList<Manager *> followers = { controller.contactManager(), controller.notificationsManager(),
                                             controller.networkManager() };
        // The manager pointer is captured by value because the loop variable changes; the list is
        // captured by reference so that all the handlers append to the same one.
        for (Manager *m : followers)
            connect(m, &Manager::userChanged, this, [&order, m] { order.append(m); });

        // The user has no parent. Clearing it through the user manager below is what releases it.
        auto *user = new User;
        controller.userManager()->setUser(user);
        QCOMPARE(order, QList<QObject *>({ controller.contactManager(), controller.notificationsManager(),
                                           controller.networkManager() }));
        for (Manager *m : followers)
            QCOMPARE(m->user(), user);

        // QPointer turns null when its object is destroyed, so the test can ask about the user
        // without touching freed memory.
        QPointer<User> guard(user);
        controller.userManager()->setUser(nullptr);
        for (Manager *m : followers)
            QCOMPARE(m->user(), static_cast<User *>(nullptr));
        // No event loop runs inside the test, so pending deferred deletions have to be delivered
        // by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard);
    }

    void activeSessionPausesAllButContacts()
    {
        Controller controller;
        // Emitting the manager's signal directly stands in for a real session.
        emit controller.sessionManager()->activeSessionChanged(true);
        QVERIFY(controller.userManager()->activeSession());
        QVERIFY(controller.notificationsManager()->activeSession());
        QVERIFY(controller.networkManager()->activeSession());
        QVERIFY(!controller.contactManager()->activeSession());
        // An id of -1 means that no poll timer is running. Contacts keep polling during a session,
        // as the next check shows.
        QCOMPARE(controller.networkManager()->pollTimerId(), -1);
        QVERIFY(controller.contactManager()->pollTimerId() != -1);

        emit controller.sessionManager()->activeSessionChanged(false);
        QVERIFY(!controller.networkManager()->activeSession());
        QVERIFY(controller.networkManager()->pollTimerId() != -1);
    }

    void loggerIsDestroyedLast()
    {
        auto *controller = new Controller;
        QList<QObject *> destroyed;
        // Kept for comparing addresses only; it is not dereferenced after the controller is
        // deleted.
        QObject *logger = controller->logger();
        for (QObject *child : controller->children())
            connect(child, &QObject::destroyed, this, [&destroyed](QObject *o) { destroyed.append(o); });
        // Taken before the delete, so that a child which is not destroyed shows up as a difference
        // in size.
        const int count = controller->children().size();
        delete controller;
        QCOMPARE(destroyed.size(), count);
        // The logger is the first child, and QObject deletes children in list order, so plain
        // child cleanup would destroy it first. Controller has to arrange the reverse, which lets
        // the other managers log while they shut down.
        QCOMPARE(destroyed.last(), logger);
        QCOMPARE(Controller::instance(), static_cast<Controller *>(nullptr));
        // A line logged after shutdown does no harm.
        Logger::instance()->setConsole(QStringLiteral("after shutdown"));
    }

    void fullscreenWithoutWindowDoesNothing()
    {
        // No view is set here, so the calls have nothing to act on and must leave both the state
        // and the signal alone.
        Controller controller;
        QSignalSpy spy(&controller, &Controller::isFullscreenChanged);
        controller.enterFullscreen();
        controller.exitFullscreen();
        QCOMPARE(spy.count(), 0);
        QVERIFY(!controller.isFullscreen());
    }

    void fullscreenFollowsCalls()
    {
        Controller controller;
        QQuickView view;
        controller.setQuickView(&view);
        QSignalSpy spy(&controller, &Controller::isFullscreenChanged);
        controller.exitFullscreen(); // not in full screen: still announced
        QCOMPARE(spy.count(), 1);
        controller.enterFullscreen();
        QVERIFY(controller.isFullscreen());
        controller.exitFullscreen();
        QVERIFY(!controller.isFullscreen());
        // One announcement for each of the three calls: exit, enter, exit.
        QCOMPARE(spy.count(), 3);
    }
};

// QTEST_MAIN creates a GUI application, which QQuickView requires.
QTEST_MAIN(TestController)
#include "tst_controller.moc"
