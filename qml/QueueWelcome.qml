import QtQuick 2.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory
import "qrc:/js/UserPicture.js" as UserPicture

// Shown while the call queue is empty: a greeting and a way to invite a friend by e-mail.
FocusScope {
    id: welcome

    property var userManager: controller.userManager
    property var contactManager: controller.contactManager
    property string apiUrl: controller.networkManager.apiUrl
    readonly property var user: userManager ? userManager.user : null

    function inviteFriend() {
        var root = welcome
        while (root.parent)
            root = root.parent
        var dialog = ComponentFactory.create(root, "qrc:/qml/DialogInput.qml")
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

    implicitHeight: column.height
    onActiveFocusChanged: {
        if (activeFocus)
            inviteButton.forceActiveFocus()
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: "Welcome"
    Accessible.description: "Choose from your contacts or invite friends to start a session"

    Column {
        id: column
        width: parent.width
        spacing: 24

        Text {
            objectName: "welcome"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: welcome.user ? "Welcome, " + welcome.user.name : ""
            textFormat: Text.PlainText
            font.family: "Roboto"
            font.styleName: "Light"
            font.weight: Font.Light
            font.pixelSize: 36
            color: "#54565B"
            elide: Text.ElideRight
        }

        ProfilePicture {
            objectName: "welcomePicture"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 128
            height: 128
            imageSource: welcome.user ? UserPicture.address(welcome.apiUrl, welcome.user.id) : ""
            name: welcome.user ? welcome.user.name : ""
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Add participants from your contact list"
            font.family: "Roboto"
            font.pixelSize: 14
            color: "#72777B"
        }

        RoundedButton {
            id: inviteButton
            objectName: "inviteFriendButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "INVITE A FRIEND"
            onClicked: welcome.inviteFriend()
        }
    }
}
