import QtQuick 2.12

// The sign-in form: e-mail, password, the Sign In button and the recovery link, which an error
// replaces for 10 s.
FocusScope {
    id: form

    property alias email: emailField.text
    property alias password: passwordField.text
    readonly property alias messageLabel: message

    signal recoverRequested()

    function submit() {
        controller.userManager.signin(emailField.text, passwordField.text)
    }

    implicitHeight: column.implicitHeight

    Connections {
        target: controller.userManager
        function onError(errorString) { message.show(errorString, true) }
    }

    Column {
        id: column
        width: parent.width
        spacing: 8

        LoginField {
            id: emailField
            objectName: "signinEmail"
            width: parent.width
            focus: true
            placeholder: "Email"
            description: "Signin Email"
            input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: form.submit()
            KeyNavigation.tab: passwordField
        }

        LoginField {
            id: passwordField
            objectName: "signinPassword"
            width: parent.width
            placeholder: "Password"
            description: "Sigin Password"
            isPassword: true
            echoMode: TextInput.Password
            onAccepted: form.submit()
            KeyNavigation.tab: button
        }

        LoginButton {
            id: button
            objectName: "signinButton"
            width: parent.width
            text: "Sign In"
            busy: controller.userManager.logging
            onClicked: form.submit()
        }

        Item {
            width: parent.width
            height: Math.max(16, message.implicitHeight)

            Text {
                objectName: "forgotPassword"
                anchors.fill: parent
                visible: message.message.length === 0
                text: "Forgot Password?"
                color: "white"
                font.family: "Roboto"
                font.pixelSize: 12
                font.underline: forgotMouse.containsMouse
                horizontalAlignment: Text.AlignHCenter
                activeFocusOnTab: visible
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.description: "Recover password"
                Accessible.onPressAction: form.recoverRequested()
                Keys.onSpacePressed: form.recoverRequested()
                Keys.onReturnPressed: form.recoverRequested()

                MouseArea {
                    id: forgotMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: form.recoverRequested()
                }
            }

            LoginMessage {
                id: message
                objectName: "signinMessage"
                anchors.fill: parent
                visible: message.message.length > 0
            }
        }
    }
}
