import QtQuick 2.12

// The sign-up form: name, e-mail, password and the Sign Up button, with the service's answer
// under it for 10 s.
FocusScope {
    id: form

    property alias name: nameField.text
    property alias email: emailField.text
    property alias password: passwordField.text
    readonly property alias messageLabel: message

    function submit() {
        controller.userManager.signup(nameField.text, emailField.text, passwordField.text)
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
            id: nameField
            objectName: "signupName"
            width: parent.width
            focus: true
            placeholder: "Name"
            description: "Signup Name"
            onAccepted: form.submit()
            KeyNavigation.tab: emailField
        }

        LoginField {
            id: emailField
            objectName: "signupEmail"
            width: parent.width
            placeholder: "Email"
            description: "Signup Email"
            input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: form.submit()
            KeyNavigation.tab: passwordField
        }

        LoginField {
            id: passwordField
            objectName: "signupPassword"
            width: parent.width
            placeholder: "Password"
            description: "Signup Password"
            isPassword: true
            echoMode: TextInput.Password
            onAccepted: form.submit()
            KeyNavigation.tab: button
        }

        LoginButton {
            id: button
            objectName: "signupButton"
            width: parent.width
            text: "Sign Up"
            busy: controller.userManager.logging
            onClicked: form.submit()
        }

        LoginMessage {
            id: message
            objectName: "signupMessage"
            width: parent.width
            height: Math.max(16, implicitHeight)
        }
    }
}
