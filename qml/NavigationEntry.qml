import QtQuick 2.12
import QtQuick.Controls 2.12

// One entry of the navigation bar: a tinted icon with a tool tip and an optional badge.
FocusScope {
    id: entry

    property int index: 0
    property string imageSource
    property string label
    property int badge: 0
    property bool current: false
    property bool showCurrent: true
    default property alias content: holder.data

    signal activated()

    width: 80
    height: 80
    activeFocusOnTab: true

    Accessible.role: Accessible.ListItem
    Accessible.name: label
    Accessible.description: label
    Accessible.selected: current
    Accessible.onPressAction: entry.activated()

    Keys.onSpacePressed: entry.activated()
    Keys.onReturnPressed: entry.activated()

    Rectangle {
        anchors.fill: parent
        color: mouse.pressed ? "#04ECD5"
             : entry.current && entry.showCurrent ? "#fafafc"
             : mouse.containsMouse ? Qt.darker("#F3F3F6", 1.125)
             : "transparent"

        Behavior on color {
            ColorAnimation { duration: 120 }
        }

        Rectangle {
            // The soft line under the current entry.
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.bottom
            height: 2
            visible: entry.current && entry.showCurrent && !mouse.pressed
            gradient: Gradient {
                GradientStop { position: 0; color: "#18000000" }
                GradientStop { position: 1; color: "#00000000" }
            }
        }
    }

    Rectangle {
        // Keyboard focus mark.
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 3
        color: "#04ECD5"
        visible: entry.activeFocus
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    Icon {
        objectName: "entryIcon"
        visible: entry.imageSource.length > 0
        anchors.centerIn: parent
        width: 28
        height: 28
        imageSource: entry.imageSource
        badge: entry.badge
        color: "#54565B"
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onReleased: {
            if (containsMouse)
                entry.activated()
        }
    }

    ToolTip {
        visible: entry.label.length > 0 && mouse.containsMouse
        delay: 1000
        timeout: 5000
        text: entry.label
    }
}
