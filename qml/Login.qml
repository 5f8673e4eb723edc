import QtQuick 2.12
import QtGraphicalEffects 1.12

// The page shown while nobody is signed in: sign in, sign up or recover a password.
Rectangle {
    id: page

    readonly property alias signinForm: signin
    readonly property alias signupForm: signup
    readonly property alias recoverForm: recover
    readonly property string boxTitle: state === "signup" ? "Sign Up" : state === "recover" ? "Recover" : "Sign In"
    readonly property string bottomLabel: state === "signin" ? "Don't have an account?" : "Already have an account?"
    readonly property string bottomButton: state === "signin" ? "Signup" : "Signin"
    // The service's terms page; it lies beside the dashboard.
    readonly property string termsUrl: controller.networkManager.dashboardUrl + "/terms"

    function switchState() {
        state = state === "signin" ? "signup" : "signin"
    }

    color: "#54565B"
    state: "signin"
    focus: true

    states: [
        State { name: "signin" },
        State { name: "signup" },
        State { name: "recover" }
    ]

    onStateChanged: {
        var form = state === "signup" ? signup : state === "recover" ? recover : signin
        form.forceActiveFocus()
    }

    Icon {
        objectName: "logo"
        x: 24
        y: 24
        width: 259
        height: 28
        imageSource: "qrc:/images/logo.svg"
        imageSourceSize: Qt.size(518, 56)
        color: "white"
    }

    Item {
        id: boxArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bottomBar.top

        Rectangle {
            id: box
            objectName: "loginBox"
            width: 270
            height: 250
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -10
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: "#878F9D"

            Rectangle {
                // A patch of the page colour interrupting the border under the title.
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.top
                width: titleText.implicitWidth + 24
                height: titleText.implicitHeight
                color: page.color

                Text {
                    id: titleText
                    objectName: "boxTitle"
                    anchors.centerIn: parent
                    text: page.boxTitle
                    color: "white"
                    font.family: "Roboto"
                    font.styleName: "Bold"
                    font.weight: Font.Bold
                    font.pixelSize: 22
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }

            Item {
                anchors.fill: parent
                anchors.margins: 20
                anchors.topMargin: 28
                anchors.bottomMargin: 12

                LoginSignin {
                    id: signin
                    objectName: "loginSignin"
                    width: parent.width
                    visible: page.state === "signin"
                    focus: visible
                    onRecoverRequested: page.state = "recover"
                }

                LoginSignup {
                    id: signup
                    objectName: "loginSignup"
                    width: parent.width
                    visible: page.state === "signup"
                    focus: visible
                }

                LoginRecover {
                    id: recover
                    objectName: "loginRecover"
                    width: parent.width
                    visible: page.state === "recover"
                    focus: visible
                }
            }
        }

        Row {
            anchors.top: box.bottom
            anchors.topMargin: 16
            anchors.horizontalCenter: box.horizontalCenter
            spacing: 4

            Text {
                text: "By signing up you agree to the"
                color: "white"
                font.family: "Roboto"
                font.pixelSize: 12
            }

            Text {
                objectName: "termsLink"
                text: "Terms And Conditions"
                color: "white"
                font.family: "Roboto"
                font.pixelSize: 12
                font.underline: true
                activeFocusOnTab: true
                Accessible.role: Accessible.Link
                Accessible.name: text
                Accessible.onPressAction: Qt.openUrlExternally(page.termsUrl)
                Keys.onSpacePressed: Qt.openUrlExternally(page.termsUrl)

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: Qt.openUrlExternally(page.termsUrl)
                }
            }
        }
    }

    Rectangle {
        id: bottomBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 80
        color: "#43474B"

        Text {
            objectName: "bottomLabel"
            anchors.left: parent.left
            anchors.leftMargin: 40
            anchors.verticalCenter: parent.verticalCenter
            text: page.bottomLabel
            color: "white"
            font.family: "Roboto"
            font.styleName: "Bold"
            font.weight: Font.Bold
            font.pixelSize: 22
        }

        RoundedButton {
            objectName: "bottomButton"
            anchors.right: parent.right
            anchors.rightMargin: 40
            anchors.verticalCenter: parent.verticalCenter
            width: 102
            height: 40
            text: page.bottomButton
            Accessible.description: text
            onClicked: page.switchState()
        }
    }
}
