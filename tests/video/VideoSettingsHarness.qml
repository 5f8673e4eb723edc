import QtQuick 2.12
import "qrc:/qml"
Rectangle {
    color: "#FAFAFC"
    VideoSettings { objectName: "videoSettings"; x: 24; y: 24; width: parent.width - 48 }
}
