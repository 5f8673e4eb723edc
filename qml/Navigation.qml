import QtQuick 2.12
import QtGraphicalEffects 1.12
import "qrc:/js/UserPicture.js" as UserPicture

// The navigation bar of the home page: the profile entry, then contacts, notifications, settings
// and recordings, the notifications entry with the unseen count as its badge.
Rectangle {
    id: bar

    // -1 while the profile is shown.
    property int currentIndex: 0
    readonly property var user: controller.userManager.user
    readonly property var entries: [contactsEntry, notificationsEntry, settingsEntry, recordingsEntry]

    signal select(int index)

    function changeSelect(index) {
        currentIndex = index
        bar.select(index)
    }

    function setSelected(index) {
        if (index !== 0)
            currentIndex = index
        if (currentIndex >= 0)
            entries[currentIndex].forceActiveFocus()
    }

    color: "#F3F3F6"
    width: 80

    Accessible.role: Accessible.List
    Accessible.name: "Main Menu"

    RectangularGlow {
        // The soft shadow along the right edge.
        x: bar.width - 2
        y: 0
        width: 2
        height: bar.height
        glowRadius: 8
        spread: 0
        color: "#22000000"
        cornerRadius: 8
        z: -1
    }

    Rectangle {
        anchors.fill: parent
        color: bar.color
    }

    Column {
        anchors.fill: parent

        NavigationEntry {
            id: profileEntry
            objectName: "profileEntry"
            index: -1
            label: ""
            showCurrent: false
            current: bar.currentIndex === -1
            Accessible.description: "My Profile"
            onActivated: bar.changeSelect(-1)

            ProfilePicture {
                objectName: "profileEntryPicture"
                anchors.fill: parent
                anchors.margins: 20
                imageSource: bar.user ? UserPicture.address(controller.networkManager.apiUrl, bar.user.id) : ""
                name: bar.user ? bar.user.name : ""
                border.width: bar.currentIndex === -1 ? 2 : 0
                border.color: "#04ECD5"
            }
        }

        NavigationEntry {
            id: contactsEntry
            objectName: "contactsEntry"
            index: 0
            imageSource: "qrc:/icons/contacts.svg"
            label: "Contacts"
            current: bar.currentIndex === 0
            onActivated: bar.changeSelect(0)
        }

        NavigationEntry {
            id: notificationsEntry
            objectName: "notificationsEntry"
            index: 1
            imageSource: "qrc:/icons/bell.svg"
            label: "Notifications"
            badge: controller.notificationsManager.badge || 0
            current: bar.currentIndex === 1
            onActivated: bar.changeSelect(1)
        }

        NavigationEntry {
            id: settingsEntry
            objectName: "settingsEntry"
            index: 2
            imageSource: "qrc:/icons/settings.svg"
            label: "Settings"
            current: bar.currentIndex === 2
            onActivated: bar.changeSelect(2)
        }

        NavigationEntry {
            id: recordingsEntry
            objectName: "recordingsEntry"
            index: 3
            imageSource: "qrc:/icons/folder.svg"
            label: "Recordings"
            current: bar.currentIndex === 3
            onActivated: bar.changeSelect(3)
        }
    }
}
