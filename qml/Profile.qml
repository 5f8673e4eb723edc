import QtQuick 2.12
import QtQuick.Dialogs 1.3
import "qrc:/js/UserPicture.js" as UserPicture

// The signed-in user's profile: the picture with its upload, and the editable name and company.
Rectangle {
    id: page

    readonly property var user: controller.userManager.user
    readonly property string pictureUrl: user ? UserPicture.address(controller.networkManager.apiUrl, user.id) : ""

    color: "#F0EEEE"

    onActiveFocusChanged: {
        if (activeFocus)
            chooseButton.forceActiveFocus()
    }

    Item {
        id: left
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Math.round(parent.width / 4)

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 50
            spacing: 16

            ProfilePicture {
                objectName: "profilePicture"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 128
                height: 128
                imageSource: page.pictureUrl
                name: page.user ? page.user.name : ""
            }

            Item { width: 1; height: 8 }

            RoundedButton {
                id: chooseButton
                objectName: "choosePicture"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 150
                text: "Choose Picture"
                Accessible.description: "Change your profile picture"
                onClicked: fileDialog.open()
            }

            RoundedButton {
                objectName: "openDashboard"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 150
                text: "Open Dashboard"
                color: "transparent"
                border.color: "#878F9D"
                Accessible.description: "Open dashboard in web browser"
                onClicked: Qt.openUrlExternally(controller.networkManager.dashboardUrl + "/me/profile")
            }
        }
    }

    Rectangle {
        id: divider
        anchors.left: left.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 1
        color: "#E7E7EA"
    }

    Column {
        anchors.left: divider.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 40
        spacing: 24

        Text {
            text: "Profile"
            font.family: "Roboto"
            font.styleName: "Bold"
            font.weight: Font.Bold
            font.pixelSize: 24
            color: "#72777B"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        ProfileField {
            objectName: "emailField"
            width: Math.min(parent.width, 560)
            caption: "EMAIL"
            readOnly: true
            text: page.user ? page.user.email : ""
            description: "Your email is" + text
        }

        ProfileField {
            objectName: "nameField"
            width: Math.min(parent.width, 560)
            caption: "NAME"
            text: page.user ? page.user.name : ""
            description: "Update your user name"
            onTextEdited: {
                if (page.user)
                    page.user.updateName(text)
            }
        }

        ProfileField {
            objectName: "companyField"
            width: Math.min(parent.width, 560)
            caption: "COMPANY"
            text: page.user ? page.user.company : ""
            description: "Update your company name"
            onTextEdited: {
                if (page.user)
                    page.user.updateCompany(text)
            }
        }
    }

    FileDialog {
        id: fileDialog
        title: "Please choose a file"
        folder: shortcuts.home
        selectMultiple: false
        nameFilters: ["Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)", "All files (*)"]
        onAccepted: {
            if (page.user)
                page.user.upload(fileDialog.fileUrl.toString())
        }
    }
}
