import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The widgets of the UI kit, the navigation bar and the home page's focus rules.
Item {
    id: root
    width: 960
    height: 640

    Component { id: iconComponent; Icon { width: 28; height: 28; imageSource: "qrc:/icons/bell.svg" } }
    Component { id: buttonComponent; RoundedButton { text: "Send" } }
    Component { id: homeComponent; Home { anchors.fill: parent } }

    TestCase {
        name: "Kit"
        when: windowShown

        function test_componentsLoad_data() {
            var names = ["Badge", "DialogBase", "DialogConfirmation", "DialogInput", "DialogInvitation",
                         "DialogMessage", "DialogPrompt", "DialogTerms", "Dropdown", "FileBrowser", "Home", "Icon",
                         "IconButton", "Login", "MainView", "Navigation", "Notifications", "Contacts",
                         "Profile", "ProfilePicture", "QueueContainer", "RoundedButton", "Session",
                         "Settings", "TextInputField", "TextLabel", "ToggleSwitch", "WaitingIndicator"]
            return names.map(function(name) { return { tag: name, url: "qrc:/qml/" + name + ".qml" } })
        }

        function test_componentsLoad(data) {
            var component = Qt.createComponent(data.url)
            compare(component.status, Component.Ready, component.errorString())
            var object = component.createObject(root)
            verify(object !== null)
            object.destroy()
        }

        function test_iconBadge_data() {
            return [ { tag: "none", badge: 0, shown: false }, { tag: "three", badge: 3, shown: true } ]
        }

        function test_iconBadge(data) {
            var icon = createTemporaryObject(iconComponent, root, { badge: data.badge })
            var badge = findChild(icon, "iconBadge")
            compare(badge.visible, data.shown)
            if (data.shown) {
                compare(badge.text, "3")
                compare(badge.color, Qt.rgba(1, 0, 0, 1))
                compare(badge.height, Math.round(icon.height * 2 / 3))
            }
        }

        function test_iconClick() {
            var icon = createTemporaryObject(iconComponent, root)
            var clicks = 0
            icon.clicked.connect(function() { clicks += 1 })
            mouseClick(icon)
            compare(clicks, 0)
            verify(!icon.activeFocusOnTab)
            icon.clickable = true
            verify(icon.activeFocusOnTab)
            mouseClick(icon)
            compare(clicks, 1)
            icon.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(clicks, 2)
        }

        function test_roundedButtonPressedText() {
            var button = createTemporaryObject(buttonComponent, root, { textColor: "white" })
            compare(button.contentItem.text, "SEND")
            compare(button.contentItem.color, Qt.rgba(1, 1, 1, 1))
            mousePress(button)
            compare(button.contentItem.color, Qt.rgba(0, 0, 0, 1))
            mouseRelease(button)
            compare(button.contentItem.color, Qt.rgba(1, 1, 1, 1))
            button.enabled = false
            compare(button.contentItem.opacity, 0.3)
        }

        function test_navigation() {
            var home = createTemporaryObject(homeComponent, root)
            waitForRendering(home)
            var bar = home.navigation
            compare(bar.currentIndex, 0)
            var selected = []
            bar.select.connect(function(index) { selected.push(index) })

            mouseClick(findChild(bar, "settingsEntry"))
            compare(bar.currentIndex, 2)
            compare(selected, [2])
            verify(findChild(home, "settings").visible)
            verify(!findChild(home, "queue").visible)

            mouseClick(findChild(bar, "notificationsEntry"))
            verify(findChild(home, "notifications").visible)
            verify(findChild(home, "queue").visible)
            verify(!findChild(home, "contacts").visible)

            mouseClick(findChild(bar, "profileEntry"))
            compare(bar.currentIndex, -1)
            compare(selected, [2, 1, -1])
            verify(findChild(home, "profile").visible)
            // Chosen through the bar, the profile page takes the focus and hands it on.
            verify(findChild(findChild(home, "profile"), "choosePicture").activeFocus)

            // With the profile current, the home page's focus goes nowhere and Escape keeps it.
            home.forceActiveFocus()
            compare(bar.currentIndex, -1)
            keyClick(Qt.Key_Escape)
            compare(bar.currentIndex, -1)

            // setSelected never makes index 0 current; other indices it does, and focuses them.
            bar.setSelected(3)
            compare(bar.currentIndex, 3)
            verify(findChild(bar, "recordingsEntry").activeFocus)
            bar.setSelected(0)
            compare(bar.currentIndex, 3)
            verify(findChild(bar, "recordingsEntry").activeFocus)
        }

        function test_notificationsBadgeOnlyThere() {
            var home = createTemporaryObject(homeComponent, root)
            var entries = ["contactsEntry", "settingsEntry", "recordingsEntry"]
            for (var i = 0; i < entries.length; ++i)
                compare(findChild(home.navigation, entries[i]).badge, 0)
        }
    }
}
