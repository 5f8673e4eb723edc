import QtQuick 2.12

// Asks for one line of text. SEND needs more than three characters; Enter in the field accepts at
// any length.
DialogBase {
    id: dialog

    property string placeholderText
    property string description: placeholderText
    property alias inputText: field.text
    property color acceptButtonColor: "#04ECD5"

    onOpened: field.forceActiveFocus()

    content: TextInputField {
        id: field
        objectName: "inputField"
        width: parent.width
        height: 50
        y: 10
        isSquare: true
        radius: 4
        placeholder: dialog.placeholderText
        description: dialog.description
        onAccepted: dialog.accept()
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
            objectName: "sendButton"
            text: "SEND"
            color: dialog.acceptButtonColor
            enabled: field.length > 3
            onClicked: dialog.accept()
        }
    ]
}
