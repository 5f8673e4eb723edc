import QtQuick 2.12
import QtQuick.Controls 2.12

// A pill-shaped button with its label in monospaced capitals.
Button {
    id: button

    property color color: "#04ECD5"
    property color textColor: "black"
    property font textFont: Qt.font({ family: "Roboto Mono", styleName: "Medium", pixelSize: 12 })
    property color pressedColor: "#04ECD5"
    property color hoveredColor: Qt.darker("#F3F3F6", 1.125)
    property alias border: background.border
    property real radius: 25

    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    hoverEnabled: true
    implicitHeight: Math.max(35, contentItem.implicitHeight + 16)
    implicitWidth: Math.max(96, label.implicitWidth + 40)
    padding: 0
    leftPadding: 20
    rightPadding: 20

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()

    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    contentItem: Text {
        id: label
        text: button.text.toUpperCase()
        font: button.textFont
        color: button.down ? "black" : button.textColor
        opacity: button.enabled ? 1 : 0.3
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }

    background: Rectangle {
        id: background
        radius: button.radius
        border.width: 1
        border.color: "transparent"
        color: button.down ? button.pressedColor
             : button.hovered ? button.hoveredColor
             : button.color
        opacity: button.enabled ? 1 : 0.6

        Rectangle {
            // Keyboard focus ring.
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: "#04ECD5"
            opacity: 0.6
            visible: button.visualFocus
        }
    }
}
