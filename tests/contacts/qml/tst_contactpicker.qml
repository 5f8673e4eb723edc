import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The contact picker over the real contact manager's list: nothing to confirm until a row is
// picked, Escape picks nobody, and a picked contact that leaves the list is no longer picked.
Item {
    id: root
    width: 600
    height: 640

    Component {
        id: pickerComponent
        DialogContacts {
            destroyOnClose: false
        }
    }

    TestCase {
        id: test
        name: "ContactPicker"
        when: windowShown

        property string me

        function listOf(names) {
            var list = []
            for (var i = 0; i < names.length; ++i)
                list.push({ id: "pick-" + names[i], presence: "online", in_session: false,
                            contact: { id: "u-" + names[i], name: names[i], email: names[i] + "@example.org" } })
            return JSON.stringify(list)
        }

        function serve(names) {
            testService.clearRoutes()
            testService.addRoute({ path: "/me/contacts", method: "GET", user_id: me, action: "reply", body: listOf(names) })
            controller.contactManager.fetchContacts()
            tryVerify(function() { return controller.contactManager.contacts.rowCount() === names.length }, 10000)
        }

        function initTestCase() {
            me = testService.createUser("Ann Lee", "ann.picker@example.org", "pw-ann-picker")
            controller.userManager.signin("ann.picker@example.org", "pw-ann-picker")
            tryVerify(function() { return controller.userManager.user !== null }, 10000)
        }

        function cleanupTestCase() {
            testService.clearRoutes()
            controller.userManager.logout()
            tryVerify(function() { return !controller.userManager.user }, 10000)
        }

        function openPicker() {
            serve(["Bob", "Cleo"])
            var picker = createTemporaryObject(pickerComponent, root, { model: controller.contactManager.contacts,
                                                                         title: "Invite a friend to session",
                                                                         buttonOk: "INVITE" })
            picker.visible = true
            tryCompare(picker, "opened", true)
            tryCompare(picker.list, "count", 2)
            return picker
        }

        function test_confirmNeedsAPick() {
            var picker = openPicker()
            var accepted = 0
            picker.accepted.connect(function() { accepted += 1 })
            var confirm = findChild(picker, "confirmButton")
            compare(confirm.text, "INVITE")
            verify(!confirm.enabled)
            tryVerify(function() { return picker.list.itemAtIndex(1) !== null })
            mouseClick(picker.list.itemAtIndex(1))
            compare(picker.selectedContact.user.name, "Cleo")
            verify(confirm.enabled)
            grabImage(root).save(screenshotFolder + "/contact-picker.png")
            mouseClick(confirm)
            compare(accepted, 1)
        }

        function test_escapePicksNobody() {
            var picker = openPicker()
            var accepted = 0
            picker.accepted.connect(function() { accepted += 1 })
            keyClick(Qt.Key_Escape)
            tryCompare(picker, "opened", false)
            compare(accepted, 0)
        }

        // Cleo is picked, then the list no longer shows her, though she is still a contact (here
        // filtered out; in a session she may go offline or join): the picker confirms nobody.
        function test_pickedContactLeaves() {
            var picker = openPicker()
            var accepted = 0
            picker.accepted.connect(function() { accepted += 1 })
            tryVerify(function() { return picker.list.itemAtIndex(1) !== null })
            mouseClick(picker.list.itemAtIndex(1))
            verify(picker.selectedContact)
            controller.contactManager.filterBy("bob")
            tryCompare(picker.list, "count", 1)
            tryVerify(function() { return !picker.selectedContact })
            verify(!findChild(picker, "confirmButton").enabled)
            picker.confirm()
            compare(accepted, 0)
            controller.contactManager.filterBy("")
        }
    }
}
