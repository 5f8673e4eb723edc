import QtQuick 2.12

// The root of the window: the main view filling it.
Item {
    id: root

    Rectangle {
        anchors.fill: parent
        color: "#ffffff"

        Text {
            anchors.centerIn: parent
            text: "Tallowmere"
            font.family: "Roboto"
            font.pixelSize: 32
            color: "#54565B"
        }
    }
}
