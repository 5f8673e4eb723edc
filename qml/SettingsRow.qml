import QtQuick 2.12

// One setting of the general and network panels: a title over a description, and a switch that
// takes its stored value when created and writes every change back at once.
Item {
    id: row

    property string title
    property string description
    property string switchDescription
    property string setting
    property bool separator: true
    property real topSpace: 0
    property alias checked: toggle.checked
    property alias toggle: toggle

    implicitHeight: topSpace + texts.height + (separator ? 21 : 0)
    width: parent ? parent.width : 0

    Column {
        id: texts
        y: row.topSpace
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 20
        spacing: 4

        Text {
            width: parent.width
            text: row.title
            font.family: "Roboto"
            font.bold: true
            font.pixelSize: 16
            color: "#54565B"
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "description"
            width: parent.width
            text: row.description
            font.family: "Roboto"
            font.pixelSize: 14
            color: "#72777B"
            wrapMode: Text.Wrap
        }
    }

    ToggleSwitch {
        id: toggle
        objectName: "toggle"
        anchors.right: parent.right
        y: row.topSpace + (texts.height - height) / 2
        Accessible.name: row.title
        Accessible.description: row.switchDescription

        // Writing back at creation is deliberate: it announces the stored value to its followers.
        Component.onCompleted: checked = controller.settingsManager[row.setting]
        onCheckedChanged: controller.settingsManager[row.setting] = checked
    }

    Rectangle {
        visible: row.separator
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#F0F0F1"
    }
}
