import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The main view: its page stack on sign-in, sign-out and session events, the offline overlay,
// the debug panel and the dialogs it opens. Sign-in and sign-out go through the real user manager
// against the stand-in service; the session events come from a stand-in object, because the
// session manager does not raise them yet.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: fakeUserManagerComponent
        QtObject {
            property var user: null
            property int logouts: 0
            function logout() { logouts += 1; user = null }
        }
    }

    Component {
        id: fakeSessionManagerComponent
        QtObject {
            property bool activeSession: false
            property var accepted: []
            property var rejected: []
            signal sessionStarted()
            signal sessionEnded()
            signal sessionCancelled()
            signal invitationRejected(string message)
            signal callAnswered()
            signal callRejected()
            signal invitationReceived(var invitation)
            function acceptInvitation(video) { accepted.push(video) }
            function rejectInvitation(reason) { rejected.push(reason) }
        }
    }

    Component {
        id: fakeUserComponent
        QtObject {
            property string id: "u1"
            property string name: "Ann Lee"
            property string email: "ann@example.org"
            property string company: ""
        }
    }

    Component {
        id: mainViewComponent
        MainView {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "MainView"
        when: windowShown

        property var view: null
        property var users: null
        property var sessions: null

        function createView(withFakes) {
            var properties = {}
            if (withFakes) {
                users = fakeUserManagerComponent.createObject(test)
                sessions = fakeSessionManagerComponent.createObject(test)
                properties = { userManager: users, sessionManager: sessions }
            }
            view = createTemporaryObject(mainViewComponent, root, properties)
            verify(view !== null)
            tryCompare(view.stack, "busy", false)
            waitForRendering(view)
            return view
        }

        function typeText(text) {
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function signInFake() {
            users.user = fakeUserComponent.createObject(test)
            tryCompare(view.stack, "currentItem", view.homePage)
            tryCompare(view.stack, "busy", false)
        }

        function cleanup() {
            testService.clearRoutes()
            if (controller.userManager.user)
                controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user })
        }

        // The pages run on Mesa's OpenGL, not on the software scene graph.
        function test_realOpenGL() {
            compare(root.GraphicsInfo.api, GraphicsInfo.OpenGL)
        }

        function test_startsOnLogin() {
            createView(false)
            compare(view.stack.depth, 1)
            compare(view.stack.currentItem, view.loginPage)
            verify(!view.offlineOverlay.visible)
            verify(!view.debugPanel.visible)
            compare(view.currentDialog, null)
            verify(!findChild(view, "signOutButton").visible)
            verify(!findChild(view, "logo").visible)
        }

        // Through the window, as a user would, against the stand-in service.
        function test_signInAndOut() {
            createView(false)
            testService.createUser("Ann Lee", "ann.mainview@example.org", "correct horse")
            var form = view.loginPage.signinForm
            mouseClick(findChild(form, "signinEmail"))
            typeText("ann.mainview@example.org")
            keyClick(Qt.Key_Tab)
            typeText("correct horse")
            mouseClick(findChild(form, "signinButton"))
            tryCompare(view.stack, "currentItem", view.homePage, 10000)
            compare(view.stack.depth, 2)
            tryCompare(view.stack, "busy", false)
            verify(view.homePage.activeFocus)
            compare(controller.userManager.user.name, "Ann Lee")
            var signOut = findChild(view, "signOutButton")
            verify(signOut.visible)
            verify(findChild(view, "logo").visible)

            mouseClick(signOut)
            tryCompare(view.stack, "currentItem", view.loginPage, 15000)
            compare(view.stack.depth, 1)
            verify(!signOut.visible)
            verify(!findChild(view, "logo").visible)
            compare(controller.userManager.user, null)
        }

        function test_sessionStack() {
            createView(true)
            signInFake()
            sessions.activeSession = true
            sessions.sessionStarted()
            tryCompare(view.stack, "currentItem", view.sessionPage)
            compare(view.stack.depth, 3)
            verify(!findChild(view, "signOutButton").visible)
            verify(!findChild(view, "logo").visible)
            tryCompare(view.stack, "busy", false)

            sessions.activeSession = false
            sessions.sessionEnded()
            tryCompare(view.stack, "currentItem", view.homePage)
            compare(view.stack.depth, 2)
            verify(findChild(view, "signOutButton").visible)
            tryCompare(view.stack, "busy", false)

            // Signing out during a session goes straight back to the login page.
            sessions.sessionStarted()
            tryCompare(view.stack, "currentItem", view.sessionPage)
            tryCompare(view.stack, "busy", false)
            users.user = null
            tryCompare(view.stack, "currentItem", view.loginPage)
            compare(view.stack.depth, 1)
        }

        function test_signOutButtonLogsOut() {
            createView(true)
            signInFake()
            mouseClick(findChild(view, "signOutButton"))
            compare(users.logouts, 1)
            tryCompare(view.stack, "currentItem", view.loginPage)
        }

        // The page transitions animate scale and opacity over 200 ms.
        function test_transition() {
            createView(true)
            users.user = fakeUserComponent.createObject(test)
            verify(view.stack.busy)
            // Sample the pages while the transition runs.
            var enteringMidway = false, leavingMidway = false
            for (var i = 0; i < 100 && view.stack.busy; ++i) {
                var home = view.homePage, login = view.loginPage
                if (home.scale > 1 && home.scale < 1.25 && home.opacity > 0 && home.opacity < 1)
                    enteringMidway = true
                if (login.scale < 1 && login.scale > 0.75 && login.opacity > 0 && login.opacity < 1)
                    leavingMidway = true
                wait(10)
            }
            verify(enteringMidway, "the home page grows in and fades in")
            verify(leavingMidway, "the login page shrinks and fades out")
            tryCompare(view.stack, "busy", false, 15000)
            compare(view.homePage.scale, 1)
            compare(view.homePage.opacity, 1)
        }

        function test_offlineOverlaySwallowsInput() {
            createView(true)
            var login = view.loginPage
            compare(login.state, "signin")
            sessions.activeSession = true
            var email = findChild(login.signinForm, "signinEmail")
            mouseClick(email)
            verify(email.inputFocus)

            controller.networkManager.networkAccessChanged(false)
            verify(view.offlineOverlay.visible)
            compare(sessions.activeSession, false)
            tryVerify(function() { return findChild(view, "offlineText").activeFocus })
            compare(findChild(view, "offlineText").text, "Network connection lost")

            // Neither clicks nor keys reach the page beneath.
            mouseClick(findChild(login, "bottomButton"))
            compare(login.state, "signin")
            mouseClick(email)
            typeText("abc")
            compare(email.text, "")
            keyClick(Qt.Key_Tab)
            verify(findChild(view, "offlineText").activeFocus)
            mouseMove(findChild(login, "bottomButton"))
            verify(!findChild(login, "bottomButton").hovered)

            // Online again: the overlay goes, the session stays inactive.
            controller.networkManager.networkAccessChanged(true)
            verify(!view.offlineOverlay.visible)
            compare(sessions.activeSession, false)
            mouseClick(findChild(login, "bottomButton"))
            compare(login.state, "signup")
        }

        // The whole road: the service stops answering its version request while the channel is
        // up, the network manager reports it, the overlay shows; once it answers again the overlay
        // goes.
        function test_offlineOverlayFromTheService() {
            createView(false)
            var userId = testService.createUser("Otto Lin", "otto.mainview@example.org", "pw")
            controller.userManager.signin("otto.mainview@example.org", "pw")
            tryCompare(view.stack, "currentItem", view.homePage, 10000)
            var noop = JSON.stringify({ event: "noop", payload: {} })
            var sent = 0
            for (var i = 0; i < 200 && sent === 0; ++i) {
                sent = testService.sendFrame(noop, userId)
                if (sent === 0)
                    wait(50)
            }
            compare(sent, 1)
            verify(!view.offlineOverlay.visible)

            testService.addRoute({ path: "/version", action: "fail", status: 503 })
            tryCompare(view.offlineOverlay, "visible", true, 12000)
            compare(controller.sessionManager.activeSession, false)
            mouseClick(findChild(view, "signOutButton"))
            verify(controller.userManager.user !== null, "the overlay keeps the sign-out button out of reach")

            testService.clearRoutes()
            tryCompare(view.offlineOverlay, "visible", false, 12000)
        }

        function test_debugPanel_data() {
            return [ { tag: "login page", signedIn: false }, { tag: "home page", signedIn: true } ]
        }

        function test_debugPanel(data) {
            createView(true)
            if (data.signedIn)
                signInFake()
            // A line logged before the panel opens.
            controller.logger.console = "QmlTest - before the panel opens (" + data.tag + ")"
            keySequence("Ctrl+D")
            verify(view.debugPanel.visible)
            var console = findChild(view.debugPanel, "console")
            tryVerify(function() { return console.text.indexOf("QmlTest - before the panel opens (" + data.tag + ")") >= 0 }, 15000)
            compare(console.text, controller.logger.console)
            // The panel covers the page: clicks do not reach it.
            if (!data.signedIn) {
                mouseClick(findChild(view.loginPage, "bottomButton"))
                compare(view.loginPage.state, "signin")
            }
            keySequence("Ctrl+D")
            verify(!view.debugPanel.visible)
            // Also over the offline overlay.
            view.networkManager.networkAccessChanged(false)
            keySequence("Ctrl+D")
            verify(view.debugPanel.visible)
            keySequence("Ctrl+D")
            verify(!view.debugPanel.visible)
            view.networkManager.networkAccessChanged(true)
        }

        function test_messageDialogs() {
            createView(true)
            signInFake()
            sessions.sessionCancelled()
            var first = view.currentDialog
            verify(first !== null)
            compare(first.title, "Session Cancelled")
            compare(first.subtitle, "The session has been cancelled")
            tryCompare(first, "opened", true)

            var firstGone = false
            first.Component.destruction.connect(function() { firstGone = true })
            sessions.invitationRejected("<b>Bob</b> is busy")
            var second = view.currentDialog
            verify(second !== first)
            tryVerify(function() { return firstGone })
            compare(second.title, "Session Rejected")
            compare(second.subtitle, "<b>Bob</b> is busy")
            compare(findChild(second.contentItem, "message").textFormat, Text.PlainText)

            // Its OK button closes and destroys it; the view no longer counts it.
            var secondGone = false
            second.Component.destruction.connect(function() { secondGone = true })
            tryCompare(second, "opened", true)
            mouseClick(findChild(second.contentItem, "okButton"))
            tryVerify(function() { return secondGone }, 15000, "the closed message dialog is destroyed")
            compare(view.currentDialog, null)

            sessions.sessionCancelled()
            verify(view.currentDialog !== null)
            sessions.callAnswered()
            compare(view.currentDialog, null)
            // With no dialog open these do nothing.
            sessions.callAnswered()
            sessions.callRejected()
            compare(view.currentDialog, null)
        }

        function test_invitationVideoFlag_data() {
            return [
                { tag: "without properties", invitation: { invited_by: { id: "b", name: "Bob" }, session_title: "Jam" }, video: true },
                { tag: "video", invitation: { invited_by: { id: "b", name: "Bob" }, session_title: "Jam", properties: { video: true } }, video: true },
                { tag: "audio", invitation: { invited_by: { id: "b", name: "Bob" }, session_title: "Jam", properties: { video: false } }, video: false },
            ]
        }

        function test_invitationVideoFlag(data) {
            createView(true)
            signInFake()
            sessions.invitationReceived(data.invitation)
            var dialog = view.currentDialog
            verify(dialog !== null)
            compare(dialog.callerId, "b")
            compare(dialog.callerName, "Bob")
            compare(dialog.sessionName, "Jam")
            compare(dialog.video, data.video)
            compare(findChild(dialog.contentItem, "acceptVideoButton").visible, data.video)
            mouseClick(findChild(dialog.contentItem, "acceptAudioButton"))
            compare(sessions.accepted, [false])
            compare(sessions.rejected, [])
            tryCompare(view, "currentDialog", null)
        }

        // A second invitation replaces the first: the old dialog goes without rejecting anything,
        // so the pending (new) invitation is not rejected on its behalf.
        function test_secondInvitationReplacesFirst() {
            createView(true)
            signInFake()
            sessions.invitationReceived({ invited_by: { id: "b", name: "Bob" }, session_title: "One" })
            var first = view.currentDialog
            tryCompare(first, "opened", true)
            var firstGone = false
            first.Component.destruction.connect(function() { firstGone = true })

            sessions.invitationReceived({ invited_by: { id: "c", name: "<i>Cy</i>" }, session_title: "Two" })
            var second = view.currentDialog
            verify(second !== first)
            compare(second.callerName, "<i>Cy</i>")
            var shownName = findChild(second.contentItem, "callerName")
            compare(shownName.text, "<i>Cy</i>")
            compare(shownName.textFormat, Text.PlainText)
            tryVerify(function() { return firstGone })
            wait(100)
            compare(sessions.rejected, [])
            compare(sessions.accepted, [])
            tryCompare(second, "opened", true)

            // Escape rejects the invitation on show.
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return sessions.rejected.length === 1 })
            compare(sessions.rejected, ["user_rejected"])
            tryCompare(view, "currentDialog", null)
        }

        // The same with the real session manager: the service hears no rejection when the first
        // invitation's dialog is replaced, and exactly one for the second one's Escape.
        function test_secondInvitationWithTheRealSessionManager() {
            createView(false)
            var userId = testService.createUser("Ida Wells", "ida.mainview@example.org", "pw")
            controller.userManager.signin("ida.mainview@example.org", "pw")
            tryCompare(view.stack, "currentItem", view.homePage, 10000)
            var invitation = function(sessionId, name) {
                return JSON.stringify({ event: "session_invitation",
                                        payload: { session_id: sessionId, session_title: "Jam " + sessionId,
                                                   invited_by: { id: "other-" + sessionId, name: name },
                                                   properties: { video: false } } })
            }
            // The channel opens after sign-in; the first frame goes out once it is there.
            var sent = 0
            for (var i = 0; i < 200 && sent === 0; ++i) {
                sent = testService.sendFrame(invitation("s1", "Bob"), userId)
                if (sent === 0)
                    wait(50)
            }
            compare(sent, 1)
            tryVerify(function() { return view.currentDialog !== null }, 15000)
            var first = view.currentDialog
            compare(first.callerName, "Bob")
            compare(first.video, false)
            tryCompare(first, "opened", true)

            verify(testService.sendFrame(invitation("s2", "Cleo"), userId) > 0)
            tryVerify(function() { return view.currentDialog !== null && view.currentDialog.callerName === "Cleo" }, 15000)
            var second = view.currentDialog
            tryCompare(second, "opened", true)
            wait(300)
            compare(testService.clientActions(userId, "reject_invitation"), [])

            keyClick(Qt.Key_Escape)
            tryVerify(function() { return testService.clientActions(userId, "reject_invitation").length === 1 }, 15000)
            var rejection = testService.clientActions(userId, "reject_invitation")[0]
            compare(rejection.session_id, "s2")
            compare(rejection.reason, "user_rejected")
        }

        // A cancelled invitation: the message replaces the invitation dialog, and closing that
        // dialog rejects nothing.
        function test_cancelledInvitationWithTheRealSessionManager() {
            createView(false)
            var userId = testService.createUser("Max Born", "max.mainview@example.org", "pw")
            controller.userManager.signin("max.mainview@example.org", "pw")
            tryCompare(view.stack, "currentItem", view.homePage, 10000)
            var invitation = JSON.stringify({ event: "session_invitation",
                                              payload: { session_id: "s7", session_title: "Late",
                                                         invited_by: { id: "other", name: "Lise" } } })
            var sent = 0
            for (var i = 0; i < 200 && sent === 0; ++i) {
                sent = testService.sendFrame(invitation, userId)
                if (sent === 0)
                    wait(50)
            }
            compare(sent, 1)
            tryVerify(function() { return view.currentDialog !== null && view.currentDialog.callerName === "Lise" }, 15000)
            compare(view.currentDialog.video, true)
            var invitationDialog = view.currentDialog
            var gone = false
            invitationDialog.Component.destruction.connect(function() { gone = true })

            compare(testService.sendFrame(JSON.stringify({ event: "session_cancelled", payload: { session_id: "s7" } }), userId), 1)
            tryVerify(function() { return view.currentDialog !== null && view.currentDialog.title === "Session Cancelled" }, 15000)
            compare(view.currentDialog.subtitle, "The session has been cancelled")
            tryVerify(function() { return gone })
            wait(300)
            compare(testService.clientActions(userId, "reject_invitation"), [])
        }

        // Accepting shows at once that the session is under way, and nothing beneath takes a click
        // until the session page is there (or the user is gone).
        function test_acceptShowsWaitingAtOnce_data() {
            return [ { tag: "session starts", end: "started" }, { tag: "sign-out", end: "signedOut" } ]
        }

        function test_acceptShowsWaitingAtOnce(data) {
            createView(true)
            signInFake()
            sessions.invitationReceived({ invited_by: { id: "b", name: "Bob" }, session_title: "One",
                                          properties: { video: false } })
            var dialog = view.currentDialog
            var dialogGone = false
            dialog.Component.destruction.connect(function() { dialogGone = true })
            tryCompare(dialog, "opened", true)
            verify(!view.startingOverlay.visible)
            mouseClick(findChild(dialog.contentItem, "acceptAudioButton"))
            compare(sessions.accepted, [false])
            verify(view.startingOverlay.visible)
            verify(findChild(view.startingOverlay, "startingIndicator").running)
            if (data.end === "started") {
                sessions.activeSession = true
                sessions.sessionStarted()
                verify(!view.startingOverlay.visible)
                tryCompare(view.stack, "currentItem", view.sessionPage)
                sessions.activeSession = false
                sessions.sessionEnded()
            } else {
                users.logout()
                verify(!view.startingOverlay.visible)
            }
            // The answered dialog destroys itself once its closing transition is over.
            tryVerify(function() { return dialogGone }, 15000)
        }

        function test_callAnsweredClosesInvitationWithoutRejecting() {
            createView(true)
            signInFake()
            sessions.invitationReceived({ invited_by: { id: "b", name: "Bob" }, session_title: "One" })
            tryCompare(view.currentDialog, "opened", true)
            sessions.callAnswered()
            compare(view.currentDialog, null)
            wait(100)
            compare(sessions.rejected, [])
        }

        function test_offlineDuringSession() {
            createView(true)
            signInFake()
            sessions.activeSession = true
            sessions.sessionStarted()
            tryCompare(view.stack, "currentItem", view.sessionPage)
            // The session manager ends the session when it stops being active.
            sessions.activeSessionChanged.connect(function() {
                if (!sessions.activeSession)
                    sessions.sessionEnded()
            })
            controller.networkManager.networkAccessChanged(false)
            verify(view.offlineOverlay.visible)
            tryCompare(view.stack, "currentItem", view.homePage)
            controller.networkManager.networkAccessChanged(true)
            verify(!view.offlineOverlay.visible)
            compare(sessions.activeSession, false)
        }
    }
}
