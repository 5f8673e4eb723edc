import QtQuick 2.12

// A text with OK and CANCEL. Any close destroys it; CANCEL and Escape reject.
DialogBase {
    id: dialog

    property string subtitle
    property color acceptButtonColor: "#04ECD5"

    height: 232

    onOpened: prompt.forceActiveFocus()

    content: Text {
        id: prompt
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
        Accessible.name: dialog.subtitle
        Accessible.focusable: true
    }

    footer: [
        RoundedButton {
            objectName: "cancelButton"
            text: "CANCEL"
            color: "transparent"
            border.color: "black"
            onClicked: dialog.reject()
        },
        RoundedButton {
            objectName: "okButton"
            text: "OK"
            color: dialog.acceptButtonColor
            onClicked: dialog.accept()
        }
    ]
}
