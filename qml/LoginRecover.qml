import QtQuick 2.12

// The recovery form: the e-mail and the Recover button, with the service's answer under it for
// 10 s.
FocusScope {
    id: form

    property alias email: emailField.text
    readonly property alias messageLabel: message

    function submit() {
        controller.userManager.recover(emailField.text)
    }

    implicitHeight: column.implicitHeight

    Connections {
        target: controller.userManager
        function onInfo(infoString) { message.show(infoString, false) }
        function onError(errorString) { message.show(errorString, true) }
    }

    Column {
        id: column
        width: parent.width
        spacing: 8

        LoginField {
            id: emailField
            objectName: "recoverEmail"
            width: parent.width
            focus: true
            placeholder: "Email"
            description: "Recover Email"
            input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: form.submit()
            KeyNavigation.tab: button
        }

        LoginButton {
            id: button
            objectName: "recoverButton"
            width: parent.width
            text: "Recover"
            busy: controller.userManager.logging
            onClicked: form.submit()
        }

        LoginMessage {
            id: message
            objectName: "recoverMessage"
            width: parent.width
            height: Math.max(16, implicitHeight)
        }
    }
}
