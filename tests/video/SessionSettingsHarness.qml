import QtQuick 2.12
import "qrc:/qml"
Rectangle {
    color: "#424242"
    DialogSessionSettings { objectName: "sessionSettings"; visible: true }
}
