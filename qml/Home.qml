import QtQuick 2.12
import QtQuick.Controls 2.12

// The signed-in page: the navigation bar on the left, and beside it the contacts or
// notifications with the session queue, or the settings, the recordings or the profile.
FocusScope {
    id: home

    readonly property alias navigation: navigation
    readonly property int currentIndex: navigation.currentIndex
    readonly property bool activeSession: controller.sessionManager.activeSession

    onActiveFocusChanged: {
        if (activeFocus)
            navigation.setSelected(0)
    }

    Rectangle {
        anchors.fill: parent
        color: "#F8F8FA"
    }

    PageTransitions { id: transitions }

    StackView {
        id: contentStack
        objectName: "homeContentStack"
        anchors.left: navigation.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        initialItem: content
        pushEnter: transitions.enter
        pushExit: transitions.exit
        popEnter: transitions.enter
        popExit: transitions.exit
        replaceEnter: transitions.enter
        replaceExit: transitions.exit
    }

    FocusScope {
        id: content
        objectName: "homeContent"

        Keys.onEscapePressed: navigation.setSelected(0)

        Row {
            anchors.fill: parent
            anchors.topMargin: 56
            visible: navigation.currentIndex === 0 || navigation.currentIndex === 1

            Item {
                id: sideColumn
                width: Math.min(320, parent.width / 2)
                height: parent.height

                Contacts {
                    id: contacts
                    objectName: "contacts"
                    anchors.fill: parent
                    visible: navigation.currentIndex === 0
                }

                Notifications {
                    id: notifications
                    objectName: "notifications"
                    anchors.fill: parent
                    visible: navigation.currentIndex === 1
                }

                Rectangle {
                    anchors.right: parent.right
                    width: 1
                    height: parent.height
                    color: "#E7E7EA"
                }
            }

            QueueContainer {
                id: queue
                objectName: "queue"
                width: parent.width - sideColumn.width
                height: parent.height
            }
        }

        Profile {
            id: profile
            objectName: "profile"
            anchors.fill: parent
            anchors.topMargin: 56
            visible: navigation.currentIndex === -1
        }

        Settings {
            id: settings
            objectName: "settings"
            anchors.fill: parent
            anchors.topMargin: 56
            visible: navigation.currentIndex === 2
        }

        FileBrowser {
            id: recordings
            objectName: "recordings"
            anchors.fill: parent
            anchors.topMargin: 56
            visible: navigation.currentIndex === 3
        }
    }

    Navigation {
        id: navigation
        objectName: "navigation"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 56
        width: 80
        z: 2

        onSelect: {
            var target = [profile, contacts, notifications, settings, recordings][index + 1]
            if (target)
                target.forceActiveFocus()
        }
    }

    Rectangle {
        // The session shade.
        objectName: "sessionShade"
        anchors.fill: parent
        color: "#F3F3F6"
        opacity: home.activeSession ? 1 : 0
        visible: opacity > 0
        z: 3

        Behavior on opacity {
            NumberAnimation { duration: 500 }
        }
    }
}
