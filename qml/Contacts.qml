import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory
import "qrc:/js/UserPicture.js" as UserPicture

// The contact list of the home page's side column: search, contact requests by e-mail, a click
// queues a contact for the next session, the trash button deletes one after asking. Plays the
// presence sounds outside sessions.
FocusScope {
    id: page

    property var contactManager: controller.contactManager
    property var sessionManager: controller.sessionManager
    property var settingsManager: controller.settingsManager
    property var audioPlayer: controller.kernel ? controller.kernel.audioPlayer : null
    property string apiUrl: controller.networkManager.apiUrl
    readonly property alias list: list
    readonly property alias searchField: searchInput
    // The dialog this page opened last, for tests and to keep one failure message at a time.
    property var currentDialog: null

    function dialogParent() {
        var root = page
        while (root.parent)
            root = root.parent
        return root
    }

    function openDialog(url) {
        var dialog = ComponentFactory.create(dialogParent(), url)
        if (dialog)
            currentDialog = dialog
        return dialog
    }

    function inviteFriend() {
        var dialog = openDialog("qrc:/qml/DialogInput.qml")
        if (!dialog)
            return null
        dialog.title = "Invite a friend"
        dialog.placeholderText = "enter friend email address"
        dialog.description = "invite a friend by typing his email address"
        var manager = contactManager
        dialog.accepted.connect(function() { manager.sendContactRequest(dialog.inputText) })
        dialog.visible = true
        return dialog
    }

    function showRequestFailed(error) {
        var dialog = openDialog("qrc:/qml/DialogMessage.qml")
        if (!dialog)
            return null
        // An unknown address has the message users know; any other failure says what it was.
        if (error === "User not found") {
            dialog.title = "User not found"
            dialog.subtitle = "The user you invited is not registered but we have sent them an email."
        } else {
            dialog.title = "Contact request failed"
            dialog.subtitle = error
        }
        dialog.destroyOnClose = true
        dialog.visible = true
        return dialog
    }

    // The user id and address are read now: whatever happens to the row while the question is
    // open, the answer acts on the contact that was asked about, and never on an empty id.
    function confirmDelete(contact) {
        var user = contact ? contact.user : null
        var userId = user && user.id !== undefined ? String(user.id) : ""
        if (userId.length === 0)
            return null
        var dialog = openDialog("qrc:/qml/DialogConfirmation.qml")
        if (!dialog)
            return null
        dialog.title = "Delete Contact"
        dialog.subtitle = "Are you sure you want to delete " + (user.email || "") + " from your contacts?"
        dialog.confirmButtonColor = "red"
        var manager = contactManager
        dialog.accepted.connect(function() { manager.deleteContact(userId) })
        dialog.visible = true
        return dialog
    }

    function playPresence(status) {
        if (!audioPlayer || (sessionManager && sessionManager.activeSession))
            return
        var sound = status === "online" ? "qrc:/sounds/in-sound.wav"
                  : status === "offline" ? "qrc:/sounds/out-sound.wav" : ""
        if (sound.length > 0)
            audioPlayer.play(sound, settingsManager ? settingsManager.notificationsVolume : 1, 1)
    }

    onActiveFocusChanged: {
        if (activeFocus && list.count > 0) {
            list.currentIndex = 0
            if (list.currentItem)
                list.currentItem.forceActiveFocus()
        }
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: "Contacts"

    Connections {
        target: page.contactManager
        ignoreUnknownSignals: true
        function onContactRequestFailed(error) { page.showRequestFailed(error) }
        function onContactPresenceChanged(status) { page.playPresence(status) }
    }

    Item {
        id: searchBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 80

        Rectangle {
            anchors.fill: parent
            anchors.margins: 20
            radius: 4
            color: "#F3F3F6"

            Icon {
                id: searchIcon
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                imageSource: "qrc:/icons/search.svg"
                color: "#aaa"
            }

            TextInput {
                id: searchInput
                objectName: "searchField"
                anchors.left: searchIcon.right
                anchors.right: addIcon.left
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                clip: true
                font.family: "Roboto"
                font.styleName: "Regular"
                font.pixelSize: 14
                color: "#54565B"
                selectByMouse: true
                activeFocusOnTab: true
                onTextChanged: {
                    if (page.contactManager)
                        page.contactManager.filterBy(text)
                }
                Accessible.role: Accessible.EditableText
                Accessible.description: "Filter contacts list by name."

                Text {
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    text: "Search"
                    color: "#aaa"
                    font: searchInput.font
                    visible: searchInput.text.length === 0
                }
            }

            Icon {
                id: addIcon
                objectName: "addContactButton"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                imageSource: "qrc:/icons/add_user.svg"
                color: hovered ? "black" : "#54565B"
                clickable: true
                onClicked: page.inviteFriend()
                Accessible.role: Accessible.Button
                Accessible.description: "Add new contact"
            }
        }
    }

    ListView {
        id: list
        objectName: "contactsList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: searchBar.bottom
        anchors.bottom: parent.bottom
        clip: true
        spacing: 0
        model: page.contactManager ? page.contactManager.contacts : null
        keyNavigationEnabled: true
        Accessible.role: Accessible.List
        Accessible.name: "Contacts List"

        delegate: Button {
            id: row
            objectName: "contactRow"

            readonly property var contact: modelData
            readonly property var user: contact ? contact.user : ({})
            readonly property string name: user && user.name ? String(user.name) : ""
            readonly property bool revealed: hovered || activeFocus

            width: ListView.view ? ListView.view.width : 0
            height: 80
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            padding: 0

            onClicked: {
                if (page.sessionManager && contact)
                    page.sessionManager.addToQueue(contact)
            }
            Keys.onPressed: {
                if (event.key === Qt.Key_Backspace) {
                    page.confirmDelete(contact)
                    event.accepted = true
                }
            }

            Accessible.role: Accessible.ListItem
            Accessible.name: name
            Accessible.description: "Add " + name + " to queue. Press backspace to delete this contact."
            Accessible.onPressAction: row.clicked()

            background: Rectangle {
                color: row.down ? "#04ECD5" : row.hovered ? Qt.darker("#F3F3F6", 1.125) : "transparent"
            }

            contentItem: Item {
                ProfilePicture {
                    id: picture
                    objectName: "contactPicture"
                    anchors.left: parent.left
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    anchors.margins: 15
                    width: height
                    name: row.name
                    imageSource: UserPicture.address(page.apiUrl, row.user ? row.user.id : "")
                    showStatus: true
                    online: row.contact ? row.contact.presence === "online" : false
                    inSession: row.contact ? row.contact.inSession : false
                }

                Text {
                    id: nameText
                    objectName: "contactName"
                    anchors.left: picture.right
                    anchors.leftMargin: 16
                    anchors.right: deleteButton.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.verticalCenterOffset: row.revealed ? -10 : 0
                    text: row.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: "Roboto"
                    font.styleName: "Regular"
                    font.pixelSize: 16
                    color: row.down ? "black" : "#72777B"
                }

                Text {
                    objectName: "contactEmail"
                    anchors.left: nameText.left
                    anchors.right: nameText.right
                    anchors.top: nameText.bottom
                    anchors.topMargin: 4
                    visible: row.revealed
                    text: row.user && row.user.email ? String(row.user.email) : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: "Roboto"
                    font.pixelSize: 12
                    color: "#72777B"
                }

                IconButton {
                    id: deleteButton
                    objectName: "deleteButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36
                    height: 36
                    visible: row.revealed
                    imageSource: "qrc:/icons/trash.svg"
                    border.width: 0
                    radius: 0
                    backgroundColor: "white"
                    iconColor: hovered ? "red" : "#878F9D"
                    focusPolicy: Qt.NoFocus
                    onClicked: page.confirmDelete(row.contact)
                    ToolTip.visible: hovered
                    ToolTip.delay: 1000
                    ToolTip.timeout: 5000
                    ToolTip.text: "Delete"
                    Accessible.description: "Delete " + row.name + " from your contacts"
                }
            }
        }
    }

    Text {
        objectName: "noContacts"
        anchors.centerIn: list
        visible: list.count === 0
        text: "You have no contacts"
        font.family: "Roboto"
        font.pixelSize: 12
        color: "#72777B"
    }
}
