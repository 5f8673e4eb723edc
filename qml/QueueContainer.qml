import QtQuick 2.12

// The session queue beside the contact list; until the queue exists it shows the welcome panel.
FocusScope {
    id: container

    readonly property var user: controller.userManager.user

    Accessible.role: Accessible.Grouping
    Accessible.name: "Welcome"
    Accessible.description: "Choose from your contacts or invite friends to start a session"

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 520)
        spacing: 24

        Text {
            objectName: "welcome"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Welcome, " + (container.user ? container.user.name : "")
            textFormat: Text.PlainText
            font.family: "Roboto"
            font.styleName: "Light"
            font.weight: Font.Light
            font.pixelSize: 36
            color: "#54565B"
            elide: Text.ElideRight
        }

        ProfilePicture {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 128
            height: 128
            imageSource: container.user && container.user.id ? controller.networkManager.apiUrl + "/users/" + container.user.id + "/picture" : ""
            name: container.user ? container.user.name : ""
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Add participants from your contact list"
            font.family: "Roboto"
            font.pixelSize: 14
            color: "#72777B"
        }
    }
}
