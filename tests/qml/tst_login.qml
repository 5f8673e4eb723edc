import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The login page against the real user manager and the stand-in service: its states, the calls
// of its forms, the busy indicator and how answers and errors are shown.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: loginComponent
        Login {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "Login"
        when: windowShown

        property var page: null

        function init() {
            page = createTemporaryObject(loginComponent, root)
            verify(page !== null)
            page.forceActiveFocus()
            waitForRendering(page)
            testService.clearRoutes()
            testService.clearRequests()
        }

        function cleanup() {
            testService.clearRoutes()
            if (controller.userManager.user)
                controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user && !controller.userManager.logging }, 15000)
        }

        function typeInto(item, text) {
            mouseClick(item)
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function bottomButton() { return findChild(page, "bottomButton") }

        function test_states_data() {
            return [
                { tag: "signin", state: "signin", title: "Sign In", label: "Don't have an account?", button: "Signup", next: "signup", form: "loginSignin" },
                { tag: "signup", state: "signup", title: "Sign Up", label: "Already have an account?", button: "Signin", next: "signin", form: "loginSignup" },
                { tag: "recover", state: "recover", title: "Recover", label: "Already have an account?", button: "Signin", next: "signin", form: "loginRecover" },
            ]
        }

        function test_states(data) {
            compare(page.state, "signin")
            page.state = data.state
            compare(findChild(page, "boxTitle").text, data.title)
            compare(findChild(page, "bottomLabel").text, data.label)
            compare(bottomButton().text, data.button)
            var forms = ["loginSignin", "loginSignup", "loginRecover"]
            for (var i = 0; i < forms.length; ++i)
                compare(findChild(page, forms[i]).visible, forms[i] === data.form, forms[i])
            mouseClick(bottomButton())
            compare(page.state, data.next)
        }

        function test_forgotPasswordLeadsToRecover() {
            mouseClick(findChild(page, "forgotPassword"))
            compare(page.state, "recover")
            mouseClick(bottomButton())
            compare(page.state, "signin")
        }

        function test_formsKeepTheirText() {
            typeInto(findChild(page, "signinEmail"), "kept@example.org")
            mouseClick(bottomButton())
            compare(page.state, "signup")
            mouseClick(bottomButton())
            compare(findChild(page, "signinEmail").text, "kept@example.org")
        }

        // The texts go to the service exactly as typed, empty ones too.
        function test_emptySignin() {
            mouseClick(findChild(page, "signinButton"))
            tryVerify(function() { return testService.requestCount("/auth/signin") === 1 }, 15000)
            var body = testService.requestBodies("/auth/signin")[0]
            compare(body.email, "")
            compare(body.password, "")
            var message = findChild(page, "signinMessage")
            tryCompare(message, "message", "Please review all form fields", 15000)
        }

        function test_signinError() {
            var message = findChild(page, "signinMessage")
            var forgot = findChild(page, "forgotPassword")
            verify(forgot.visible)
            typeInto(findChild(page, "signinEmail"), " Nobody@Example.org ")
            typeInto(findChild(page, "signinPassword"), "wrong")
            keyClick(Qt.Key_Return)
            tryCompare(message, "message", "Invalid credentials", 15000)
            compare(testService.requestBodies("/auth/signin")[0].email, " Nobody@Example.org ")
            verify(message.visible)
            verify(!forgot.visible)
            compare(message.color, Qt.rgba(1, 0x49 / 255, 0x4C / 255, 1))
            verify(message.activeFocus)
            verify(message.timer.running)
            compare(message.timer.interval, 10000)

            // A second error shows its own text and starts the 10 s again.
            testService.addRoute({ path: "/auth/signin", action: "reply", status: 500, body: "{}" })
            message.timer.stop()
            mouseClick(findChild(page, "signinButton"))
            tryCompare(message, "message", "Server error", 15000)
            verify(message.timer.running)

            // When the 10 s are over the link comes back.
            message.timer.stop()
            message.timer.triggered()
            compare(message.message, "")
            verify(forgot.visible)
            verify(!message.visible)
        }

        function test_signupAnswer() {
            page.state = "signup"
            typeInto(findChild(page, "signupName"), "Sam Poe")
            typeInto(findChild(page, "signupEmail"), "sam.login@example.org")
            typeInto(findChild(page, "signupPassword"), "secret")
            mouseClick(findChild(page, "signupButton"))
            var message = findChild(page, "signupMessage")
            tryCompare(message, "message", "Check your email", 15000)
            compare(message.color, Qt.rgba(1, 1, 1, 1))
            verify(message.activeFocus)
            verify(message.timer.running)
            var body = testService.requestBodies("/auth/signup")[0]
            compare(body.name, "Sam Poe")
            compare(body.email, "sam.login@example.org")
            compare(body.password, "secret")

            // The same address again: the service refuses it.
            mouseClick(findChild(page, "signupButton"))
            tryCompare(message, "message", "Please review all form fields", 15000)
            compare(message.color, Qt.rgba(1, 0x49 / 255, 0x4C / 255, 1))
        }

        function test_recoverBusyIndicator() {
            page.state = "recover"
            testService.addRoute({ path: "/auth/recover", action: "delay", seconds: 1.5 })
            typeInto(findChild(page, "recoverEmail"), "someone@example.org")
            var indicator = findChild(findChild(page, "recoverButton"), "busyIndicator")
            verify(!indicator.running)
            mouseClick(findChild(page, "recoverButton"))
            tryCompare(controller.userManager, "logging", true, 15000)
            verify(indicator.running)
            tryCompare(indicator, "visible", true)
            var message = findChild(page, "recoverMessage")
            tryCompare(message, "message", "Email sent to someone@example.org", 15000)
            verify(!indicator.running)
        }

        // A successful sign-in fetches the account and sets the user.
        function test_signinSuccess() {
            testService.createUser("Lou Reed", "lou.login@example.org", "pass")
            typeInto(findChild(page, "signinEmail"), "lou.login@example.org")
            typeInto(findChild(page, "signinPassword"), "pass")
            keyClick(Qt.Key_Return)
            tryVerify(function() { return controller.userManager.user && controller.userManager.user.name === "Lou Reed" }, 10000)
            compare(findChild(page, "signinMessage").message, "")
        }
    }
}
