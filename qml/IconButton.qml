import QtQuick 2.12
import QtQuick.Controls 2.12

// A framed, tinted icon acting as a button.
Button {
    id: button

    property string imageSource
    property size imageSourceSize: Qt.size(64, 64)
    property color iconColor: "#54565B"
    property int iconBadge: 0
    property color color: "#04ECD5"
    property color backgroundColor: "transparent"
    property alias border: frame.border
    property real radius: 4

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    padding: 5
    implicitWidth: 72
    implicitHeight: 40

    Accessible.role: Accessible.Button
    Accessible.onPressAction: button.clicked()

    contentItem: Icon {
        imageSource: button.imageSource
        imageSourceSize: button.imageSourceSize
        color: button.iconColor
        badge: button.iconBadge
    }

    background: Rectangle {
        id: frame
        radius: button.radius
        border.width: 1
        border.color: button.checked ? button.color : "#878F9D"
        color: button.down ? (frame.coloured ? Qt.darker(button.backgroundColor, 1.25) : "white")
             : button.checked ? button.color
             : button.hovered ? (frame.coloured ? Qt.darker(button.backgroundColor, 1.125) : Qt.darker("#F3F3F6", 1.125))
             : button.backgroundColor
        // A button filled with a colour of its own (red to reject, green to accept) keeps it
        // under the pointer and while pressed, only darker: grey or white there would hide what
        // the button does, and a white icon on white would vanish.
        readonly property bool coloured: button.backgroundColor.a > 0 && button.backgroundColor.hsvSaturation > 0
        opacity: button.enabled ? 1 : 0.5
    }
}
