import QtQuick 2.12
import QtQuick.Controls 2.12

// Says so when a stopped take is not wholly on disk: what was written is there, the rest waits in
// the recorder's memory and is written by itself once the disk takes it, or at once with RETRY.
// Empty and hidden otherwise. The session page shows it dark over the picture, the recordings
// page light under its list.
Rectangle {
    id: bar

    property var recordingManager: null
    property bool light: false
    readonly property bool pending: !!recordingManager && !!recordingManager.savePending
    readonly property string message: pending && recordingManager.saveMessage ? recordingManager.saveMessage : ""

    visible: pending
    implicitHeight: Math.max(label.implicitHeight, retryButton.implicitHeight) + 20
    radius: light ? 0 : 8
    color: light ? "#FFF1F1" : Qt.rgba(0, 0, 0, 0.75)
    border.width: 1
    border.color: light ? "#FF494C" : "white"

    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    Rectangle {
        width: 4
        height: parent.height - 2 * parent.radius
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        color: "#FF494C"
    }

    Text {
        id: label
        objectName: "saveMessage"
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: retryButton.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: bar.message
        wrapMode: Text.WordWrap
        font.family: "Roboto"
        font.pixelSize: 13
        color: bar.light ? "#72777B" : "white"
    }

    RoundedButton {
        id: retryButton
        objectName: "retryButton"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: "Retry"
        Accessible.name: "Retry saving the recording"
        onClicked: {
            if (bar.recordingManager)
                bar.recordingManager.retrySave()
        }
    }
}
