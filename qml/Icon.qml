import QtQuick 2.12
import QtGraphicalEffects 1.12

// A single-colour SVG tinted entirely in one colour, with an optional count badge.
FocusScope {
    id: icon

    property string imageSource
    property size imageSourceSize: Qt.size(width * 2, height * 2)
    property color color: "#54565B"
    property real padding: 0
    property int badge: 0
    property bool clickable: false
    property alias border: frame.border
    property alias radius: frame.radius
    readonly property bool hovered: mouse.containsMouse

    signal clicked()

    implicitWidth: 24
    implicitHeight: 24
    activeFocusOnTab: clickable

    Keys.onSpacePressed: {
        if (clickable)
            icon.clicked()
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        color: "transparent"
        border.width: 0
    }

    Image {
        id: image
        anchors.fill: parent
        anchors.margins: icon.padding
        source: icon.imageSource
        sourceSize: icon.imageSourceSize
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        visible: false
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: icon.clickable && mouse.containsMouse ? "#04ECD5" : icon.color
        cached: false
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: icon.clickable
        hoverEnabled: icon.clickable
        cursorShape: icon.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: icon.clicked()
    }

    Badge {
        objectName: "iconBadge"
        visible: icon.badge > 0
        height: Math.round(icon.height * 2 / 3)
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.rightMargin: -height / 4
        anchors.topMargin: -height / 4
        text: icon.badge > 99 ? "99+" : String(icon.badge)
    }
}
