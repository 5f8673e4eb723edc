import QtQuick 2.12

// A calm pane for a part of the application that is not there yet: a heading, an icon and a line
// of text.
FocusScope {
    id: pane

    property string title
    property string text
    property string iconSource
    property color color: "transparent"

    Accessible.role: Accessible.Grouping
    Accessible.name: title
    Accessible.description: text

    Rectangle {
        anchors.fill: parent
        color: pane.color
    }

    Text {
        id: heading
        x: 24
        y: 20
        text: pane.title
        font.family: "Roboto"
        font.styleName: "Bold"
        font.weight: Font.Bold
        font.pixelSize: 24
        color: "#54565B"
    }

    Column {
        anchors.centerIn: parent
        spacing: 14
        width: Math.min(parent.width - 48, 360)

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40
            height: 40
            imageSource: pane.iconSource
            color: "#B0B3B5"
            visible: pane.iconSource.length > 0
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: pane.text
            font.family: "Roboto"
            font.pixelSize: 14
            color: "#72777B"
        }
    }
}
