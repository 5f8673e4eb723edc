import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The picture widget (initials, fetching the picture with its version counter) and the profile
// page's edits, against the real user manager and the stand-in service.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: pictureComponent
        ProfilePicture {}
    }

    Component {
        id: profileComponent
        Profile {
            anchors.fill: parent
        }
    }

    Component {
        id: navigationComponent
        Navigation {
            height: 480
        }
    }

    TestCase {
        id: test
        name: "Profile"
        when: windowShown

        function signIn(name, email) {
            testService.createUser(name, email, "pw")
            controller.userManager.signin(email, "pw")
            tryVerify(function() { return controller.userManager.user && controller.userManager.user.email === email }, 10000)
            return controller.userManager.user
        }

        function pictureUrl(user) {
            return controller.networkManager.apiUrl + "/users/" + user.id + "/picture"
        }

        function cleanup() {
            if (controller.userManager.user)
                controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user })
        }

        function test_initials_data() {
            return [
                { tag: "two words", name: "Ann Lee", initials: "A L" },
                { tag: "lower case", name: "ann lee", initials: "a l" },
                { tag: "one word", name: "Madonna", initials: "M" },
                { tag: "three words", name: "Jean Luc Picard", initials: "J L P" },
                { tag: "leading space", name: " bob", initials: " b" },
                { tag: "tab between", name: "Ann\tLee", initials: "A\tL" },
                { tag: "digits only", name: "12345", initials: "" },
                { tag: "empty", name: "", initials: "" },
                { tag: "letter after digit", name: "4ever Young", initials: " Y" },
                { tag: "accented first", name: "Émile Zola", initials: " Z" },
                { tag: "markup", name: "<b>Bo</b> x", initials: " x" },
            ]
        }

        function test_initials(data) {
            var picture = createTemporaryObject(pictureComponent, root, { name: data.name })
            compare(picture.initials, data.initials)
            var text = findChild(picture, "initials")
            compare(text.text, data.initials)
            compare(text.textFormat, Text.PlainText)
            compare(text.font.pixelSize, Math.round(picture.height / 3))
        }

        function test_presenceBadge_data() {
            return [
                { tag: "hidden", showStatus: false, online: true, inSession: false, color: "#00D2BE" },
                { tag: "offline", showStatus: true, online: false, inSession: false, color: "#ff0000" },
                { tag: "online", showStatus: true, online: true, inSession: false, color: "#00D2BE" },
                { tag: "in session", showStatus: true, online: true, inSession: true, color: "#ffd700" },
                { tag: "in session, offline", showStatus: true, online: false, inSession: true, color: "#ffd700" },
            ]
        }

        function test_presenceBadge(data) {
            var picture = createTemporaryObject(pictureComponent, root,
                                                { showStatus: data.showStatus, online: data.online, inSession: data.inSession })
            var badge = findChild(picture, "presenceBadge")
            compare(badge.visible, data.showStatus)
            compare(String(badge.color).toLowerCase(), data.color.toLowerCase())
            compare(badge.width, picture.height / 3.5)
        }

        function test_removeOverlay() {
            var picture = createTemporaryObject(pictureComponent, root, { name: "Ann Lee" })
            var removed = 0
            picture.remove.connect(function() { removed += 1 })
            var overlay = findChild(picture, "removeOverlay")
            mouseMove(picture)
            mouseClick(picture)
            verify(!overlay.visible)
            compare(removed, 0)
            picture.showRemove = true
            mouseMove(picture, 10, 64)
            mouseMove(picture)
            tryCompare(overlay, "visible", true)
            mouseClick(picture)
            compare(removed, 1)
            mouseMove(root, 900, 600)
            tryCompare(overlay, "visible", false)
        }

        function test_missingPictureKeepsInitials() {
            var user = signIn("Nia Long", "nia.profile@example.org")
            var picture = createTemporaryObject(pictureComponent, root, { name: user.name })
            picture.imageSource = pictureUrl(user)
            tryVerify(function() { return testService.requestCount("/users/" + user.id + "/picture") === 1 }, 15000)
            wait(300)
            compare(findChild(picture, "picture").source.toString(), "")
            verify(findChild(picture, "initials").visible)
            compare(picture.version, 0)
            verify(!picture.pictureShown)
        }

        function test_pictureVersionCounter() {
            var user = signIn("Pat Kim", "pat.profile@example.org")
            user.upload(testService.writePicture("#e05a47"))
            tryVerify(function() { return testService.requestCount("/me/picture", "POST") === 1 }, 15000)
            wait(200)

            var picture = createTemporaryObject(pictureComponent, root, { name: user.name })
            var address = pictureUrl(user)
            picture.imageSource = address
            tryVerify(function() { return picture.pictureShown }, 15000)
            compare(findChild(picture, "picture").source.toString(), address + "?version=0")
            compare(picture.version, 1)

            // Each load uses a new address.
            picture.imageSource = ""
            compare(findChild(picture, "picture").source.toString(), "")
            picture.imageSource = address
            tryVerify(function() { return picture.pictureShown }, 15000)
            compare(findChild(picture, "picture").source.toString(), address + "?version=1")
            compare(picture.version, 2)
        }

        function test_pictureRequestCarriesNoToken() {
            var user = signIn("Ray Cho", "ray.profile@example.org")
            testService.clearRequests()
            var picture = createTemporaryObject(pictureComponent, root, { name: user.name })
            picture.imageSource = pictureUrl(user)
            tryVerify(function() { return testService.requestCount("/users/" + user.id + "/picture") === 1 }, 15000)
            compare(testService.requestAuthorization("/users/" + user.id + "/picture"), "")
        }

        // An id from the service stays one part of the picture's path, on the profile page and in
        // the navigation bar: it can neither step into another path nor add a query.
        function test_pictureAddressEscapesTheId_data() {
            return [ { tag: "slash", id: "kim/../../me", escaped: "kim%2F..%2F..%2Fme" },
                     { tag: "query", id: "kim?size=1#x", escaped: "kim%3Fsize%3D1%23x" } ]
        }

        function test_pictureAddressEscapesTheId(data) {
            var email = data.tag + ".escaped@example.org"
            testService.createUser("Kim Odd", email, "pw", data.id)
            controller.userManager.signin(email, "pw")
            tryVerify(function() { return controller.userManager.user && controller.userManager.user.id === data.id }, 10000)
            var expected = controller.networkManager.apiUrl + "/users/" + data.escaped + "/picture"
            var page = createTemporaryObject(profileComponent, root)
            compare(findChild(page, "profilePicture").imageSource, expected)
            var bar = createTemporaryObject(navigationComponent, root)
            compare(findChild(bar, "profileEntryPicture").imageSource, expected)
        }

        function test_profileFields() {
            var user = signIn("Kai Ito", "kai.profile@example.org")
            var page = createTemporaryObject(profileComponent, root)
            waitForRendering(page)
            compare(findChild(page, "emailField").text, "kai.profile@example.org")
            compare(findChild(page, "nameField").text, "Kai Ito")
            compare(findChild(page, "profilePicture").name, "Kai Ito")
            compare(findChild(page, "profilePicture").imageSource, pictureUrl(user))

            // One request per keystroke, each with the whole text.
            testService.clearRequests()
            var name = findChild(page, "nameField")
            mouseClick(name.field)
            keyClick(Qt.Key_End)
            keyClick("a")
            keyClick("b")
            tryVerify(function() { return testService.requestCount("/me/", "PATCH") === 2 }, 15000)
            // The two requests may reach the service in either order.
            var names = testService.requestBodies("/me/").map(function(body) { return body.name }).sort()
            compare(names, ["Kai Itoa", "Kai Itoab"])

            var company = findChild(page, "companyField")
            mouseClick(company.field)
            keyClick("Q")
            tryVerify(function() { return testService.requestCount("/me/", "PATCH") === 3 }, 15000)
            var companies = testService.requestBodies("/me/").filter(function(body) { return body.company !== undefined })
            compare(companies.length, 1)
            compare(companies[0].company, "Q")

            // The e-mail is read-only.
            var email = findChild(page, "emailField")
            mouseClick(email.field)
            keyClick("x")
            compare(email.text, "kai.profile@example.org")

            // Taking the focus hands it to the Choose Picture button.
            page.forceActiveFocus()
            verify(findChild(page, "choosePicture").activeFocus)
        }
    }
}
