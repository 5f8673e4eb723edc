import QtQuick 2.12
import "qrc:/qml"
Rectangle {
    property int shared: -1
    color: "#424242"
    ScreenChooser {
        objectName: "chooser"
        anchors.fill: parent
        onShare: parent.shared = index
    }
}
