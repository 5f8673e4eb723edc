import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/Time.js" as Time
import "qrc:/js/UserPicture.js" as UserPicture

// The service's notifications in the home page's side column: contact requests received and
// accepted, missed calls, with a pending request's accept and reject buttons. Leaving the page
// marks the list as seen.
Rectangle {
    id: page

    property var notificationsManager: controller.notificationsManager
    property var contactManager: controller.contactManager
    property string apiUrl: controller.networkManager.apiUrl
    readonly property alias list: list
    // The moment the relative times are measured from; every poll moves it on.
    property date now: new Date()

    // The other user of an entry: {id, name}.
    function otherUser(entry) {
        var invite = entry && entry.invite
        var user = null
        if (entry && entry.type === "invite:accepted" && invite)
            user = invite.to
        else if (entry && entry.type === "invite:received" && invite)
            user = invite.from
        else if (entry && entry.contact)
            return { id: String(entry.contact.contact_id || ""),
                     name: String((entry.contact.contact && entry.contact.contact.name) || "") }
        return { id: user && user.id !== undefined ? String(user.id) : "",
                 name: user && user.name !== undefined ? String(user.name) : "" }
    }

    // [title before the name, screen-reader description before and after the name]
    function texts(entry) {
        var kind = entry ? entry.type + "/" + entry.status : ""
        switch (kind) {
        case "invite:accepted/completed": return ["Contact request accepted by ", "", " has accepted your contact request"]
        case "invite:received/pending": return ["Received contact request from ", "You have received a contact request from ", ""]
        case "invite:received/completed": return ["Accepted contact request from ", "You have accepted the contact request from ", ""]
        case "session:missed/completed": return ["Missed call from ", "You have missed a call from ", ""]
        }
        return null
    }

    // Brings the rows in line with the manager's list, entry by entry (matched by id): an unchanged
    // entry keeps its row untouched, a changed one is updated in place, and only new entries get new
    // rows. A poll thus redraws nothing when nothing changed, and the focus, a press under way and
    // the scroll position survive it.
    function sync() {
        var fresh = notificationsManager ? notificationsManager.notifications : []
        if (!fresh)
            fresh = []
        for (var i = 0; i < fresh.length; ++i) {
            var value = fresh[i]
            var id = String(value && value.id !== undefined ? value.id : "")
            var json = JSON.stringify(value)
            var found = -1
            for (var j = i; j < entries.count; ++j) {
                if (entries.get(j).notificationId === id) {
                    found = j
                    break
                }
            }
            if (found < 0) {
                entries.insert(i, { notificationId: id, json: json })
                continue
            }
            if (found !== i)
                entries.move(found, i, 1)
            if (entries.get(i).json !== json)
                entries.setProperty(i, "json", json)
        }
        if (entries.count > fresh.length)
            entries.remove(fresh.length, entries.count - fresh.length)
    }

    function escapeHtml(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    color: "#F9F9FC"

    onVisibleChanged: {
        if (!visible && notificationsManager && notificationsManager.badge > 0)
            notificationsManager.markNotificationsAsSeen()
    }
    onActiveFocusChanged: {
        if (activeFocus && list.count > 0) {
            list.currentIndex = 0
            if (list.currentItem)
                list.currentItem.forceActiveFocus()
        }
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: "Notifications"
    Accessible.description: "Check for contact invites, missed calls and other notifications"

    Connections {
        target: page.notificationsManager
        ignoreUnknownSignals: true
        function onNotificationsChanged() {
            page.sync()
            page.now = new Date()
        }
    }

    onNotificationsManagerChanged: sync()
    Component.onCompleted: sync()

    // One row per entry: its id and the entry as JSON text, which the row reads back.
    ListModel {
        id: entries
        objectName: "notificationRows"
    }

    Text {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 20
        text: "Notifications"
        font.family: "Roboto"
        font.styleName: "Bold"
        font.weight: Font.Bold
        font.pixelSize: 24
        color: "#54565B"
    }

    ListView {
        id: list
        objectName: "notificationsList"
        anchors.fill: parent
        anchors.topMargin: 80
        clip: true
        model: entries
        Accessible.role: Accessible.List
        Accessible.name: "Notifications List"

        ScrollBar.vertical: ScrollBar {
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            contentItem: Rectangle {
                implicitWidth: 8
                radius: 4
                color: "#D8D8D8"
            }
        }

        delegate: FocusScope {
            id: entry
            objectName: "notificationEntry"

            readonly property var notification: JSON.parse(model.json)
            readonly property var other: page.otherUser(notification)
            readonly property var words: page.texts(notification)
            readonly property bool pending: notification.type === "invite:received" && notification.status === "pending"
            readonly property bool contactRequest: notification.type === "invite:received" || notification.type === "invite:accepted"
            readonly property string time: words ? Time.since(notification.created_at, page.now) : ""

            width: ListView.view ? ListView.view.width : 0
            height: pending ? 130 : 80
            activeFocusOnTab: true

            Accessible.role: Accessible.ListItem
            Accessible.name: (notification.invite ? "Invite" : "Notification") + " on " + time
            Accessible.description: words ? words[1] + other.name + words[2] : ""

            Rectangle {
                anchors.fill: parent
                color: entry.notification.seen === true ? "transparent" : "#B8FDF7"
            }

            ProfilePicture {
                id: picture
                objectName: "notificationPicture"
                x: 15
                y: 15
                width: 50
                height: 50
                name: entry.other.name
                imageSource: UserPicture.address(page.apiUrl, entry.other.id)
            }

            Text {
                id: title
                objectName: "notificationTitle"
                anchors.left: picture.right
                anchors.leftMargin: 10
                anchors.right: parent.right
                anchors.rightMargin: 20
                y: 15
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                // The name comes from the network: escaped before it goes into the markup.
                text: entry.words ? page.escapeHtml(entry.words[0]) + "<b>" + page.escapeHtml(entry.other.name) + "</b>" : ""
                font.family: "Roboto"
                font.pixelSize: 14
                color: "#72777B"
            }

            Row {
                id: stamp
                anchors.left: title.left
                anchors.top: title.bottom
                anchors.topMargin: 5
                height: 20
                spacing: 5

                Badge {
                    width: 20
                    height: 20
                    color: entry.contactRequest ? "#00D0BA" : "red"
                    Behavior on color { ColorAnimation { duration: 200 } }

                    Icon {
                        anchors.centerIn: parent
                        width: 12
                        height: 12
                        imageSource: entry.contactRequest ? "qrc:/icons/contacts.svg" : "qrc:/icons/microphone.svg"
                        color: entry.contactRequest ? "black" : "white"
                    }
                }

                Text {
                    objectName: "notificationTime"
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.time
                    font.family: "Roboto"
                    font.pixelSize: 12
                    color: "#AAABAD"
                }
            }

            Row {
                objectName: "requestButtons"
                visible: entry.pending
                anchors.left: title.left
                anchors.top: stamp.bottom
                anchors.topMargin: 10
                height: 28
                spacing: 10

                Button {
                    id: rejectButton
                    objectName: "rejectButton"
                    width: 28
                    height: 28
                    hoverEnabled: true
                    onClicked: {
                        if (page.contactManager && entry.other.id.length > 0)
                            page.contactManager.deleteContact(entry.other.id)
                    }
                    Accessible.description: "Reject contact request from " + entry.other.name
                    background: Rectangle {
                        radius: 4
                        color: rejectButton.hovered || rejectButton.down ? "white" : "#E6E6E9"
                    }
                    contentItem: Icon {
                        imageSource: "qrc:/icons/cross.svg"
                        color: "black"
                    }
                }

                Button {
                    id: acceptButton
                    objectName: "acceptButton"
                    width: 100
                    height: 28
                    hoverEnabled: true
                    onClicked: {
                        var invite = entry.notification.invite
                        if (page.contactManager && invite && invite.id)
                            page.contactManager.acceptContactRequest(String(invite.id))
                    }
                    Accessible.description: "Accept contact request from " + entry.other.name
                    background: Rectangle {
                        radius: 4
                        color: "#00EDD0"
                    }
                    contentItem: Row {
                        spacing: 6
                        leftPadding: 12
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 14
                            imageSource: "qrc:/icons/check.svg"
                            color: acceptButton.hovered || acceptButton.down ? "white" : "black"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "ACCEPT"
                            font.family: "Roboto Mono"
                            font.pixelSize: 12
                            color: "black"
                        }
                    }
                }
            }
        }
    }

    Text {
        objectName: "noNotifications"
        anchors.centerIn: list
        visible: list.count === 0
        text: "You have no notifications"
        font.family: "Roboto"
        font.pixelSize: 12
        color: "#72777B"
    }
}
