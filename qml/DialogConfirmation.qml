import QtQuick 2.12

// A yes/no question. Any close destroys it; CANCEL and Escape reject.
DialogBase {
    id: dialog

    property string subtitle
    property color confirmButtonColor: "#04ECD5"

    height: 232

    onOpened: question.forceActiveFocus()

    content: Text {
        id: question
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

    footer: [
        RoundedButton {
            objectName: "cancelButton"
            text: "CANCEL"
            color: "transparent"
            border.color: "black"
            onClicked: dialog.reject()
        },
        RoundedButton {
            objectName: "yesButton"
            text: "YES"
            color: dialog.confirmButtonColor
            textColor: Qt.colorEqual(dialog.confirmButtonColor, "red") ? "white" : "black"
            onClicked: dialog.accept()
        }
    ]
}
