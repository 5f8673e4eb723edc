import QtQuick 2.12
import QtQuick.Controls 2.12

// The submit button of the login forms: black with white text, an arrow at its right end, and a
// busy indicator over the arrow while a request is under way.
Button {
    id: button

    property bool busy: false

    implicitHeight: 40
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: text
    Accessible.onPressAction: button.clicked()

    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    contentItem: Item {
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            color: button.down ? "black" : "white"
            font.family: "Roboto"
            font.styleName: "Medium"
            font.pixelSize: 15
            textFormat: Text.PlainText
        }

        Item {
            width: 20
            height: 20
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter

            Icon {
                anchors.fill: parent
                imageSource: "qrc:/icons/arrow.svg"
                color: button.down ? "black" : "white"
                visible: !button.busy
            }

            WaitingIndicator {
                objectName: "busyIndicator"
                width: 24
                height: 24
                running: button.busy
                color: button.down ? "black" : "white"
            }
        }
    }

    background: Rectangle {
        radius: 4
        color: button.down ? "white" : button.hovered ? "#1c1d1f" : "black"
        border.width: button.visualFocus ? 2 : 0
        border.color: "#04ECD5"
    }
}
