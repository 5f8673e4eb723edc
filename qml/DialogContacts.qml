import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/UserPicture.js" as UserPicture

// Picks one contact, for inviting into the running session. A contact that leaves the list while
// it is picked (it went offline, joined, or was deleted) is no longer picked: confirming can only
// ever name a contact that the list still shows.
DialogBase {
    id: dialog

    property var model: null
    property var selectedContact: undefined
    property string buttonOk: "CONFIRM"
    property string buttonCancel: "CANCEL"
    property string apiUrl: controller.networkManager.apiUrl
    readonly property alias list: list

    function listed(contact) {
        if (!contact || !model)
            return false
        for (var row = 0; row < model.rowCount(); ++row) {
            if (model.data(model.index(row, 0), 261) === contact)
                return true
        }
        return false
    }

    function select(contact) {
        selectedContact = contact
    }

    function confirm() {
        if (listed(selectedContact))
            dialog.accept()
    }

    function recheck() {
        if (selectedContact && !listed(selectedContact))
            selectedContact = undefined
    }

    width: 400
    height: 500

    onVisibleChanged: {
        if (visible && list.currentItem)
            list.currentItem.forceActiveFocus()
    }

    Connections {
        target: dialog.model
        ignoreUnknownSignals: true
        function onRowsRemoved() { dialog.recheck() }
        function onModelReset() { dialog.recheck() }
        function onLayoutChanged() { dialog.recheck() }
    }

    content: Item {
        width: parent ? parent.width : 0
        height: dialog.height - 140

        ListView {
            id: list
            objectName: "pickerList"
            x: -25
            width: parent.width + 50
            height: parent.height
            clip: true
            model: dialog.model

            delegate: Button {
                id: row
                objectName: "pickerRow"
                readonly property var contact: modelData
                readonly property var user: contact ? contact.user : ({})
                readonly property string name: user && user.name ? String(user.name) : ""
                readonly property bool selected: dialog.selectedContact === contact && contact !== null

                width: ListView.view ? ListView.view.width : 0
                height: 80
                hoverEnabled: true
                padding: 0
                onClicked: dialog.select(contact)
                Accessible.role: Accessible.ListItem
                Accessible.name: name

                background: Rectangle {
                    color: row.selected || row.down ? "#04ECD5" : row.hovered ? Qt.darker("#F3F3F6", 1.125) : "transparent"
                }

                contentItem: Item {
                    ProfilePicture {
                        id: picture
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        anchors.margins: 20
                        width: height
                        name: row.name
                        imageSource: UserPicture.address(dialog.apiUrl, row.user ? row.user.id : "")
                        showStatus: true
                        online: row.contact ? row.contact.presence === "online" : false
                        inSession: row.contact ? row.contact.inSession : false
                    }
                    Text {
                        anchors.left: picture.right
                        anchors.leftMargin: 15
                        anchors.right: parent.right
                        anchors.rightMargin: 20
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: "Roboto"
                        font.styleName: "Regular"
                        font.pixelSize: 16
                        color: row.selected || row.down ? "black" : "#72777B"
                    }
                }
            }
        }

        Text {
            anchors.centerIn: list
            visible: list.count === 0
            text: "You have no contacts"
            font.family: "Roboto"
            font.pixelSize: 12
            color: "#72777B"
        }
    }

    footer: [
        RoundedButton {
            objectName: "cancelButton"
            text: dialog.buttonCancel
            color: "transparent"
            border.color: "black"
            onClicked: dialog.reject()
        },
        RoundedButton {
            objectName: "confirmButton"
            text: dialog.buttonOk
            enabled: !!dialog.selectedContact
            onClicked: dialog.confirm()
        }
    ]
}
