import QtQuick 2.12

// A circle with an optional centred white number or word.
Rectangle {
    id: badge

    property alias text: label.text

    height: parent ? parent.height : 16
    width: height
    radius: height / 2
    color: "red"

    Behavior on color {
        ColorAnimation { duration: 500 }
    }

    TextLabel {
        id: label
        anchors.centerIn: parent
        color: "white"
        font.pixelSize: Math.max(8, Math.round(badge.height * 0.6))
        font.styleName: "Medium"
    }
}
