/*
 * Tests the Manager base class through a subclass that counts polls instead of doing work. The
 * tests cover the poll timer, which stops during an active session and restarts after it, and the
 * shared user, whose change triggers an immediate poll and whose release deletes it later. Timers
 * are read from Qt's event dispatcher, so the checks see what is really registered and not just
 * what the manager reports.
 */
#include "Manager.h"
#include "User.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {
// Tells two kinds of poll apart: those from the timer carry an event, while those made directly on
// a user change pass null.
class CountingManager : public Manager
{
public:
    using Manager::Manager;
    int polls = 0;
    int pollsWithoutEvent = 0;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        ++polls;
        if (!event)
            ++pollsWithoutEvent;
    }
};

// A timer whose id the manager had lost would still be listed here.
QList<QAbstractEventDispatcher::TimerInfo> timersOf(QObject *object)
{
    return QAbstractEventDispatcher::instance()->registeredTimers(object);
}
}

class TestManager : public QObject
{
    Q_OBJECT

private slots:
    void pollTimer_data()
    {
        // Each row: the sequence of setActiveSession calls after construction.
        QTest::addColumn<QList<bool>>("calls");
        QTest::addColumn<bool>("running");
        QTest::newRow("constructed") << QList<bool>{} << true;
        QTest::newRow("session starts") << QList<bool>{ true } << false;
        QTest::newRow("session ends") << QList<bool>{ true, false } << true;
        // Repeating a value must not start a second timer, nor bring back a stopped one in the
        // next row.
        QTest::newRow("false twice") << QList<bool>{ false, false } << true;
        QTest::newRow("true twice") << QList<bool>{ true, true } << false;
    }

    void pollTimer()
    {
        QFETCH(QList<bool>, calls);
        QFETCH(bool, running);
        CountingManager manager;
        QSignalSpy changed(&manager, &Manager::activeSessionChanged);
        for (bool active : calls)
            manager.setActiveSession(active);
        // Every call is announced, even one that does not change the value.
        QCOMPARE(changed.count(), calls.size());
        if (!calls.isEmpty())
            QCOMPARE(manager.activeSession(), calls.last());

        const auto timers = timersOf(&manager);
        // Never more than one poll timer, whatever the sequence.
        QCOMPARE(timers.size(), running ? 1 : 0);
        // The reported id has to agree with the dispatcher: -1 exactly when no timer is
        // registered.
        QCOMPARE(manager.pollTimerId() != -1, running);
        if (running) {
            QCOMPARE(timers.first().timerId, manager.pollTimerId());
            // The interval may be anything from 2000 to 4999 ms, both ends included.
            QVERIFY(timers.first().interval >= 2000 && timers.first().interval <= 4999);
            QCOMPARE(timers.first().timerType, Qt::CoarseTimer);
        }
    }

    void intervalsAreDrawnAfresh()
    {
        CountingManager manager;
        QSet<int> seen;
        for (int i = 0; i < 20; ++i) {
            manager.setActiveSession(true);
            manager.setActiveSession(false);
            seen.insert(timersOf(&manager).first().interval);
        }
        // Each restart should draw a new interval. A fixed one would leave a single entry after 20
        // rounds.
        QVERIFY(seen.size() > 1);
    }

    void sharedUserIsDeletedOnceAfterTheEvent()
    {
        CountingManager a;
        CountingManager b;
        auto *user = new User;
        QPointer<User> guard(user);
        a.setUser(user);
        b.setUser(user);
        // Setting a user polls at once, without waiting for the timer.
        QCOMPARE(a.pollsWithoutEvent, 1);

        QSignalSpy changed(&a, &Manager::userChanged);
        a.setUser(nullptr);
        // Both managers let go of the same user, which must still be destroyed just once.
        b.setUser(nullptr);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<User *>(), static_cast<User *>(nullptr));
        QCOMPARE(a.user(), static_cast<User *>(nullptr));
        QVERIFY(guard); // still alive until the current event is done
        // Delivers the pending deletion, since no event loop is running here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard);
    }

    void settingTheSameUserKeepsItAlive()
    {
        CountingManager manager;
        auto *user = new User;
        QPointer<User> guard(user);
        manager.setUser(user);
        QSignalSpy changed(&manager, &Manager::userChanged);
        manager.setUser(user);
        // Setting the same user again is still announced and polls again, hence 2 polls in total.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(manager.pollsWithoutEvent, 2);
        // Flushes deferred deletions, so that a user wrongly scheduled for deletion would be gone
        // before the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard);
        QCOMPARE(manager.user(), user);
        delete user;
    }

    void pollRunsOnTheTimer()
    {
        CountingManager manager;
        // The limit lies above the longest interval of 4999 ms, so one tick is due in time.
        QTRY_VERIFY_WITH_TIMEOUT(manager.polls > 0, 6000);
        // No user was set, so each poll must have come from the timer.
        QCOMPARE(manager.pollsWithoutEvent, 0);
    }
};

QTEST_MAIN(TestManager)
#include "tst_manager.moc"
