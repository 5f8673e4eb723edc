import QtQuick 2.12

// A message with one OK button. However it closes, it counts as accepted, and like every other
// dialog it is destroyed then.
DialogBase {
    id: dialog

    property string subtitle
    property color acceptButtonColor: "#04ECD5"

    height: 232
    closeAccepts: true

    onOpened: message.forceActiveFocus()

    content: Text {
        id: message
        objectName: "message"
        width: parent.width
        text: dialog.subtitle
        wrapMode: Text.Wrap
        font.family: "Roboto"
        font.styleName: "Regular"
        font.pixelSize: 15
        color: "#54565B"
        textFormat: Text.PlainText
        activeFocusOnTab: true
        Accessible.role: Accessible.StaticText
        Accessible.name: dialog.title
        Accessible.description: dialog.subtitle
        Accessible.focusable: true
    }

    footer: RoundedButton {
        objectName: "okButton"
        text: "OK"
        color: dialog.acceptButtonColor
        onClicked: dialog.accept()
    }
}
