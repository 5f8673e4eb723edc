import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The contacts page with the real contact and session managers, signed in against the stand-in
// service: search, queueing, deleting with confirmation, contact requests, presence sounds, and
// screenshots of the page.
Item {
    id: root
    width: 400
    height: 560

    Component {
        id: playerComponent
        QtObject {
            property var calls: []
            function play(name, volume, repetitions) { calls.push([name, volume, repetitions]) }
        }
    }

    Component {
        id: sessionsComponent
        QtObject {
            property bool activeSession: false
            function addToQueue(contact) {}
        }
    }

    Component {
        id: pageComponent
        Contacts {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "ContactsPage"
        when: windowShown

        property string me
        property string bob
        property string cleo
        property var page: null
        property var player: null

        function initTestCase() {
            me = testService.createUser("Ann Lee", "ann.contacts@example.org", "pw-ann-contacts")
            bob = testService.createUser("Bob Marsh", "bob.contacts@example.org", "pw-bob-contacts")
            cleo = testService.createUser("Cleo Diaz", "cleo.contacts@example.org", "pw-cleo-contacts")
            testService.makeContacts(me, bob)
            testService.makeContacts(me, cleo)
        }

        function init() {
            testService.clearRoutes()
            testService.makeContacts(me, bob)
            if (!controller.userManager.user)
                controller.userManager.signin("ann.contacts@example.org", "pw-ann-contacts")
            tryVerify(function() { return controller.userManager.user !== null }, 10000)
            controller.contactManager.fetchContacts()
            tryVerify(function() { return controller.contactManager.contacts.rowCount() === 2 }, 10000)
        }

        function cleanup() {
            controller.sessionManager.clearQueue()
            // The search text lives in the manager's view, which outlives each page.
            controller.contactManager.filterBy("")
        }

        function cleanupTestCase() {
            controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user }, 10000)
        }

        function makePage(extra) {
            player = playerComponent.createObject(test)
            var properties = { audioPlayer: player }
            for (var key in extra)
                properties[key] = extra[key]
            page = createTemporaryObject(pageComponent, root, properties)
            verify(page)
            tryCompare(page.list, "count", 2, 10000)
            waitForRendering(page)
            tryVerify(function() { return rowNames().indexOf(null) < 0 }, 10000)
            return page
        }

        // The names of the list's rows, null for a row not made yet. The count follows the model
        // at once, the rows only at the list's next layout: a re-sort (a presence or name that
        // changes, a search) drops every row until then.
        function rowNames() {
            var names = []
            for (var i = 0; i < page.list.count; ++i) {
                var item = page.list.itemAtIndex(i)
                names.push(item ? item.name : null)
            }
            return names
        }

        // Waits for the rows to show exactly these names, in this order.
        function compareRows(expected) {
            var names = []
            tryVerify(function() {
                names = rowNames()
                return JSON.stringify(names) === JSON.stringify(expected)
            }, 10000)
            compare(names, expected)
        }

        function rowNamed(name) {
            tryVerify(function() { return rowNames().indexOf(null) < 0 }, 10000)
            for (var i = 0; i < page.list.count; ++i) {
                page.list.positionViewAtIndex(i, ListView.Contain)
                var item = page.list.itemAtIndex(i)
                if (item && item.name === name)
                    return item
            }
            return null
        }

        function deleteRequests(id) {
            return testService.requestCount("/me/contacts/" + encodeURIComponent(id), "DELETE")
        }

        function test_rowsShowNamesAndPresence() {
            makePage({})
            // Both offline (nobody's client is running): ordered by name.
            compareRows(["Bob Marsh", "Cleo Diaz"])
            verify(!findChild(page, "noContacts").visible)
            var picture = findChild(page.list.itemAtIndex(0), "contactPicture")
            verify(picture.showStatus)
            verify(!picture.online)
            verify(picture.imageSource.indexOf("/users/" + encodeURIComponent(bob) + "/picture") > 0)
        }

        function test_search_data() {
            return [
                { tag: "part of a name", text: "bo", shown: ["Bob Marsh"] },
                { tag: "any case", text: "DIAZ", shown: ["Cleo Diaz"] },
                { tag: "nobody", text: "zz", shown: [] }
            ]
        }

        function test_search(data) {
            makePage({})
            page.searchField.forceActiveFocus()
            for (var i = 0; i < data.text.length; ++i)
                keyClick(data.text[i])
            tryCompare(page.list, "count", data.shown.length)
            compareRows(data.shown)
            compare(findChild(page, "noContacts").visible, data.shown.length === 0)
            // Clearing the text shows everyone again.
            page.searchField.text = ""
            tryCompare(page.list, "count", 2)
        }

        function test_clickQueues() {
            makePage({})
            mouseClick(rowNamed("Cleo Diaz"))
            compare(controller.sessionManager.queueModel.length, 1)
            compare(controller.sessionManager.queueModel[0].user.name, "Cleo Diaz")
        }

        // Declining the question deletes nothing; accepting deletes the contact that was asked
        // about, also when the rows changed meanwhile, and takes it out of the queue at once.
        function test_deleteAsksFirst() {
            makePage({})
            var row = rowNamed("Bob Marsh")
            controller.sessionManager.addToQueue(row.contact)
            mouseMove(row, row.width / 2, row.height / 2)
            var trash = findChild(row, "deleteButton")
            tryCompare(trash, "visible", true)
            mouseClick(trash)
            var dialog = page.currentDialog
            verify(dialog)
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Delete Contact")
            compare(dialog.subtitle, "Are you sure you want to delete bob.contacts@example.org from your contacts?")
            dialog.reject()
            wait(300)
            compare(deleteRequests(bob), 0)
            compare(controller.sessionManager.queueModel.length, 1)

            page.list.currentIndex = 0
            page.list.currentItem.forceActiveFocus()
            keyClick(Qt.Key_Backspace)
            dialog = page.currentDialog
            tryCompare(dialog, "opened", true)
            // The list changes under the open question: the search hides Bob's row.
            page.searchField.text = "cleo"
            tryCompare(page.list, "count", 1)
            mouseClick(findChild(dialog, "yesButton"))
            tryVerify(function() { return deleteRequests(bob) === 1 }, 10000)
            compare(controller.sessionManager.queueModel.length, 0)
        }

        function test_contactRequest_data() {
            return [
                { tag: "unknown address", email: "nobody@example.org", fail: false,
                  title: "User not found", message: "The user you invited is not registered but we have sent them an email." },
                { tag: "service failure", email: "cleo.contacts@example.org", fail: true,
                  title: "Contact request failed", message: "Your contact request could not be sent" }
            ]
        }

        function test_contactRequest(data) {
            makePage({})
            if (data.fail)
                testService.addRoute({ path: "/me/invites", action: "fail", status: 500, count: 1 })
            var input = page.inviteFriend()
            tryCompare(input, "opened", true)
            compare(input.title, "Invite a friend")
            input.inputText = data.email
            input.accept()
            tryVerify(function() { return page.currentDialog !== input && page.currentDialog !== null }, 10000)
            var message = page.currentDialog
            compare(message.title, data.title)
            compare(message.subtitle, data.message)
            compare(testService.requestBodies("/me/invites").pop().email, data.email)
            message.accept()
        }

        function test_presenceSounds_data() {
            return [
                { tag: "online", status: "online", session: false, sound: "qrc:/sounds/in-sound.wav" },
                { tag: "offline", status: "offline", session: false, sound: "qrc:/sounds/out-sound.wav" },
                { tag: "other presence", status: "away", session: false, sound: "" },
                { tag: "during a session", status: "online", session: true, sound: "" }
            ]
        }

        function test_presenceSounds(data) {
            var sessions = sessionsComponent.createObject(test, { activeSession: data.session })
            makePage({ sessionManager: sessions })
            controller.settingsManager.notificationsVolume = 0.5
            controller.contactManager.contactPresenceChanged(data.status)
            if (data.sound.length === 0) {
                compare(player.calls.length, 0)
            } else {
                compare(player.calls.length, 1)
                compare(player.calls[0][0], data.sound)
                compare(player.calls[0][1], 0.5)
                compare(player.calls[0][2], 1)
            }
        }

        // Online, offline and in-session rows, from a list the service answers for this user only.
        function test_screenshots() {
            var listed = [
                { id: "shot-1", presence: "online", in_session: false,
                  contact: { id: bob, name: "Bob Marsh", email: "bob.contacts@example.org" } },
                { id: "shot-2", presence: "offline", in_session: false,
                  contact: { id: cleo, name: "Cleo Diaz", email: "cleo.contacts@example.org" } },
                { id: "shot-3", presence: "online", in_session: true,
                  contact: { id: "dee", name: "Dee Park", email: "dee@example.org" } }
            ]
            testService.addRoute({ path: "/me/contacts", method: "GET", user_id: me, action: "reply",
                                   body: JSON.stringify(listed) })
            controller.contactManager.fetchContacts()
            tryVerify(function() { return controller.contactManager.contacts.rowCount() === 3 }, 10000)
            player = playerComponent.createObject(test)
            page = createTemporaryObject(pageComponent, root, { audioPlayer: player })
            tryCompare(page.list, "count", 3)
            compareRows(["Bob Marsh", "Dee Park", "Cleo Diaz"])
            var inSession = findChild(page.list.itemAtIndex(1), "contactPicture")
            verify(inSession.inSession)
            var bobRow = page.list.itemAtIndex(0)
            mouseMove(bobRow, bobRow.width / 2, bobRow.height / 2)
            tryCompare(findChild(bobRow, "contactEmail"), "visible", true)
            wait(300)
            grabImage(root).save(screenshotFolder + "/contacts.png")
            testService.clearRoutes()
            controller.contactManager.fetchContacts()
            tryVerify(function() { return controller.contactManager.contacts.rowCount() === 2 }, 10000)
        }
    }
}
