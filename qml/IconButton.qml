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
        color: button.down ? "white"
             : button.checked ? button.color
             : button.hovered ? Qt.darker("#F3F3F6", 1.125)
             : button.backgroundColor
        opacity: button.enabled ? 1 : 0.5
    }
}
