import QtQuick 2.12

// A time display: the session's elapsed time unless given another text.
Item {
    id: counter

    property string text: typeof controller !== "undefined" ? controller.sessionManager.elapsed : ""

    width: 185
    height: 40

    Text {
        objectName: "counterText"
        anchors.centerIn: parent
        text: counter.text
        textFormat: Text.PlainText
        color: "white"
        font.family: "Roboto"
        font.pixelSize: 20
    }
}
