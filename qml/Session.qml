import QtQuick 2.12

// The session page (its own change fills it in).
Rectangle {
    color: "#424242"

    Text {
        anchors.centerIn: parent
        text: "Session"
        font.family: "Roboto"
        font.pixelSize: 22
        color: "white"
    }
}
