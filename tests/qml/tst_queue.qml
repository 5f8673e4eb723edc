import QtQuick 2.12
import QtTest 1.12
import QtQuick.Window 2.12
import "qrc:/qml"

// The queue container, the queue and the welcome panel against a stand-in session manager.
Item {
    id: root
    width: 800
    height: 640

    Component {
        id: contactComponent
        QtObject {
            property var user
            property string presence: "online"
        }
    }

    Component {
        id: sessionManagerComponent
        QtObject {
            property var queueModel: []
            property var created: []
            property bool activeSession: false
            property var self: null
            function removeFromQueue(contact) {
                var list = queueModel.filter(function(c) { return c !== contact })
                queueModel = list
                queueModelChanged()
            }
            function createSession(title, properties) { created.push([title, properties]) }
        }
    }

    Component {
        id: containerComponent
        QueueContainer {
            width: root.width
            height: root.height
        }
    }

    TestCase {
        id: test
        name: "Queue"
        when: windowShown

        property var sessions: null
        property var container: null

        function contact(id, name, presence) {
            return contactComponent.createObject(test, { user: { "id": id, "name": name }, presence: presence || "online" })
        }

        function makeContainer(contacts) {
            sessions = sessionManagerComponent.createObject(test)
            sessions.queueModel = contacts
            container = createTemporaryObject(containerComponent, root, { sessionManager: sessions })
            verify(container)
            waitForRendering(container)
            return container
        }

        function photograph(name) {
            mouseMove(root, 1, 1)
            wait(300)
            grabImage(root).save(screenshotFolder + "/" + name + ".png")
        }

        function test_screenshots() {
            makeContainer([])
            container.welcome.userManager = { user: { "id": "u1", "name": "Anna Berg" } }
            photograph("queue-welcome")
            sessions.queueModel = [contact("a", "Ben Olsen"), contact("b", "Carla Diaz", "offline")]
            photograph("queue")
        }

        function test_panelFollowsQueue() {
            makeContainer([])
            verify(container.welcome.visible)
            verify(!container.queue.visible)
            sessions.queueModel = [contact("a", "Ann")]
            verify(container.queue.visible)
            verify(!container.welcome.visible)
        }

        function test_descriptionsFollowRemoval() {
            var ann = contact("a", "Ann"), bob = contact("b", "Bob")
            makeContainer([ann, bob])
            var audio = findChild(container, "audioSessionButton")
            var video = findChild(container, "videoSessionButton")
            compare(audio.Accessible.description, "Press to start audio session with Ann, Bob")
            sessions.removeFromQueue(bob)
            compare(audio.Accessible.description, "Press to start audio session with Ann")
            compare(video.Accessible.description, "Press to start video session with Ann")
        }

        function test_removeMark() {
            var ann = contact("a", "Ann"), bob = contact("b", "Bob", "offline")
            makeContainer([ann, bob])
            var second = findChild(container, "queued1")
            verify(second.showStatus)
            verify(!second.online)
            verify(findChild(container, "queued0").online)
            mouseClick(second)
            compare(sessions.queueModel.length, 1)
            compare(sessions.queueModel[0], ann)
        }

        function test_startButtons_data() {
            return [ { tag: "audio", button: "audioSessionButton", video: false },
                     { tag: "video", button: "videoSessionButton", video: true } ]
        }

        function test_startButtons(data) {
            makeContainer([contact("a", "Ann")])
            var title = container.queue.titleField
            var button = findChild(container, data.button)
            title.text = ""
            verify(!button.enabled)
            title.text = "Rehearsal"
            verify(button.enabled)
            mouseClick(button)
            compare(sessions.created.length, 1)
            compare(sessions.created[0][0], "Rehearsal")
            compare(sessions.created[0][1], { "video": data.video })

            // The click shows at once: a waiting indicator in the buttons' place, and a second
            // click starts nothing, until the session is active.
            var indicator = findChild(container, "startingIndicator")
            verify(indicator.running)
            // It fades in from the next frame on.
            tryVerify(function() { return indicator.visible }, 1000)
            mouseClick(button)
            compare(sessions.created.length, 1)
            sessions.activeSession = true
            verify(!indicator.running)
            sessions.activeSession = false
            tryVerify(function() { return !indicator.visible })
            mouseClick(button)
            compare(sessions.created.length, 2)
        }

        function test_defaultTitle_data() {
            return [ { tag: "Monday", date: new Date(2026, 11, 14), text: "Session on a Monday" },
                     { tag: "Thursday", date: new Date(2026, 11, 17), text: "Session on a Thursday" } ]
        }

        function test_defaultTitle(data) {
            makeContainer([contact("a", "Ann")])
            compare(container.queue.defaultTitle(data.date), data.text)
            compare(container.queue.titleField.text, container.queue.defaultTitle(new Date()))
        }

        function test_welcomeInvitesByEmail() {
            makeContainer([])
            var sent = []
            container.welcome.contactManager = { sendContactRequest: function(text) { sent.push(text) } }
            mouseClick(findChild(container, "inviteFriendButton"))
            var dialog = null
            tryVerify(function() {
                dialog = findChild(root.Window.contentItem, "inputField")
                return dialog !== null
            })
            tryCompare(dialog, "inputFocus", true)
            keyClick(Qt.Key_F); keyClick(Qt.Key_R); keyClick(Qt.Key_E); keyClick(Qt.Key_D)
            keyClick(Qt.Key_Return)
            compare(sent, ["fred"])
        }
    }
}
