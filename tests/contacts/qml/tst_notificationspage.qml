import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The notifications page and the navigation badge with the real managers, signed in against the
// stand-in service: every kind of entry, accepting and rejecting a request, marking as seen when
// the page is left, and a screenshot of the page.
Item {
    id: root
    width: 400
    height: 700

    Component {
        id: pageComponent
        Notifications {
            anchors.fill: parent
        }
    }

    Component {
        id: navigationComponent
        Navigation {
            height: 400
        }
    }

    TestCase {
        id: test
        name: "NotificationsPage"
        when: windowShown

        property string me
        property string eve
        property var page: null
        property var manager: controller.notificationsManager

        function minutesAgo(minutes) {
            return new Date(Date.now() - minutes * 60000).toISOString()
        }

        function initTestCase() {
            me = testService.createUser("Ann Lee", "ann.notifications@example.org", "pw-ann-notifications")
            eve = testService.createUser("Eve Stone", "eve.notifications@example.org", "pw-eve-notifications")
            testService.notify(me, { type: "invite:received", status: "pending", created_at: minutesAgo(5),
                                     invite: { id: "inv-1", from: { id: eve, name: "Eve <b>Stone</b>" },
                                               to: { id: me, name: "Ann Lee" } } })
            testService.notify(me, { type: "invite:received", status: "completed", created_at: minutesAgo(130),
                                     invite: { id: "inv-2", from: { id: "u-gus", name: "Gus" }, to: { id: me, name: "Ann Lee" } } })
            testService.notify(me, { type: "invite:accepted", status: "completed", created_at: minutesAgo(60 * 30),
                                     invite: { id: "inv-3", from: { id: me, name: "Ann Lee" }, to: { id: "u-hal", name: "Hal" } } })
            testService.notify(me, { type: "session:missed", status: "completed", created_at: minutesAgo(0),
                                     contact: { contact_id: "u-ivy", contact: { name: "Ivy" } } })
            testService.notify(me, { type: "session:ended", status: "completed", created_at: "not a date",
                                     contact: { contact_id: "u-jo", contact: { name: "Jo" } } })
            controller.userManager.signin("ann.notifications@example.org", "pw-ann-notifications")
            tryVerify(function() { return controller.userManager.user !== null }, 10000)
            tryVerify(function() { return manager.notifications.length === 5 }, 10000)
        }

        function cleanupTestCase() {
            controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user }, 10000)
        }

        function makePage() {
            page = createTemporaryObject(pageComponent, root)
            verify(page)
            tryCompare(page.list, "count", 5)
            waitForRendering(page)
            return page
        }

        // The entry's row, once the list has made it (a change of the model drops the rows
        // until the list's next layout).
        function entry(index) {
            page.list.positionViewAtIndex(index, ListView.Contain)
            tryVerify(function() { return page.list.itemAtIndex(index) !== null }, 10000)
            return page.list.itemAtIndex(index)
        }

        function test_entries_data() {
            return [
                { tag: "pending request", index: 0, height: 130, buttons: true,
                  title: "Received contact request from <b>Eve &lt;b&gt;Stone&lt;/b&gt;</b>", time: "5 minutes ago",
                  description: "You have received a contact request from Eve <b>Stone</b>" },
                { tag: "accepted request", index: 1, height: 80, buttons: false,
                  title: "Accepted contact request from <b>Gus</b>", time: "2 hours ago",
                  description: "You have accepted the contact request from Gus" },
                { tag: "request accepted", index: 2, height: 80, buttons: false,
                  title: "Contact request accepted by <b>Hal</b>", time: "",
                  description: "Hal has accepted your contact request" },
                { tag: "missed call", index: 3, height: 80, buttons: false,
                  title: "Missed call from <b>Ivy</b>", time: "0 minutes ago",
                  description: "You have missed a call from Ivy" },
                { tag: "other kind", index: 4, height: 80, buttons: false, title: "", time: "", description: "" }
            ]
        }

        function test_entries(data) {
            makePage()
            var item = entry(data.index)
            verify(item)
            compare(item.height, data.height)
            compare(findChild(item, "notificationTitle").text, data.title)
            compare(findChild(item, "requestButtons").visible, data.buttons)
            compare(item.Accessible.description, data.description)
            var time = findChild(item, "notificationTime").text
            if (data.tag === "request accepted")
                verify(/^\d\d [A-Z][a-z][a-z]$/.test(time) || time === "", time)
            else
                compare(time, data.time)
            verify(time.indexOf("NaN") < 0 && time.indexOf("-") < 0)
        }

        // A poll that brings the same list keeps every row as it is, and the focus with it; a
        // changed list updates the rows that changed, in place, and adds rows only for new entries.
        function test_pollsKeepRowsAndFocus() {
            makePage()
            var before = []
            for (var i = 0; i < page.list.count; ++i)
                before.push(entry(i))
            var focused = before[1]
            focused.forceActiveFocus()
            verify(focused.activeFocus)
            var polls = createTemporaryQmlObject("import QtTest 1.12; SignalSpy { signalName: \"notificationsChanged\" }", test)
            polls.target = manager
            polls.wait(15000)
            compare(page.list.count, before.length)
            for (i = 0; i < before.length; ++i)
                verify(entry(i) === before[i], "row " + i + " was rebuilt by an unchanged poll")
            verify(focused.activeFocus, "the focus stays on its row across a poll")

            // A new entry, then a change to it: marking as seen.
            testService.notify(me, { type: "session:missed", status: "completed", created_at: minutesAgo(1),
                                     contact: { contact_id: "u-kim", contact: { name: "Kim" } } })
            var count = page.list.count
            tryVerify(function() { return page.list.count === count + 1 }, 15000, "the new entry shows")
            var kept = 0
            for (i = 0; i < page.list.count; ++i) {
                if (before.indexOf(entry(i)) >= 0)
                    ++kept
            }
            compare(kept, before.length)
            verify(focused.activeFocus, "the focus stays on its row when another one comes")
            var added = null
            for (i = 0; i < page.list.count && !added; ++i) {
                if (entry(i).other.name === "Kim")
                    added = entry(i)
            }
            verify(added)
            compare(added.notification.seen === true, false)
            manager.markNotificationsAsSeen()
            tryVerify(function() { return added.notification.seen === true }, 15000, "the row takes the change in place")
            for (i = 0; i < page.list.count; ++i)
                verify(entry(i) === added || before.indexOf(entry(i)) >= 0, "row " + i + " was rebuilt")
            verify(focused.activeFocus)
        }

        // Accept sends the invitation's id, reject the sender's user id, each as one path segment.
        function test_acceptAndReject() {
            makePage()
            testService.clearRequests()
            var pending = entry(0)
            mouseClick(findChild(pending, "acceptButton"))
            tryVerify(function() { return testService.requestCount("/me/invites/inv-1/accept", "POST") === 1 }, 10000)
            pending = entry(0)
            mouseClick(findChild(pending, "rejectButton"))
            tryVerify(function() { return testService.requestCount("/me/contacts/" + encodeURIComponent(eve), "DELETE") === 1 }, 10000)
        }

        // The bar shows the unseen count; leaving the page with unseen entries marks them seen,
        // and with none sends nothing.
        function test_badgeAndSeen() {
            var bar = createTemporaryObject(navigationComponent, root)
            var bell = findChild(bar, "notificationsEntry")
            makePage()
            grabImage(root).save(screenshotFolder + "/notifications.png")
            tryCompare(manager, "badge", 5)
            compare(bell.badge, 5)
            // What the user sees: the count drawn on the bell itself.
            var drawn = findChild(bell, "iconBadge")
            verify(drawn.visible)
            compare(drawn.text, "5")
            testService.clearRequests()
            page.visible = false
            tryVerify(function() { return testService.requestCount("/me/notifications/seen", "PATCH") === 1 }, 10000)
            tryCompare(manager, "badge", 0, 10000)
            compare(bell.badge, 0)
            verify(!drawn.visible)
            page.visible = true
            page.visible = false
            wait(500)
            compare(testService.requestCount("/me/notifications/seen", "PATCH"), 1)
        }
    }
}
