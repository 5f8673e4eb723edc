import QtQuick 2.12

// The session invitation: accept with or without video, or reject. The session page's change
// gives it its ringtone, notification and final look.
DialogBase {
    id: dialog

    property string callerId
    property string callerName
    property string sessionName
    property bool video: true

    signal accept(var video)

    function _accept(withVideo) {
        if (_done)
            return
        _done = true
        dialog.accept(withVideo)
        close()
    }

    width: 320
    height: 330
    title: ""

    onOpened: audioButton.forceActiveFocus()

    content: Column {
        width: parent.width
        spacing: 8

        ProfilePicture {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 96
            height: 96
            name: dialog.callerName
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: dialog.callerName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: "Roboto"
            font.styleName: "Bold"
            font.weight: Font.Bold
            font.pixelSize: 18
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "is calling you"
            font.family: "Roboto"
            font.pixelSize: 14
        }
    }

    footer: [
        RoundedButton {
            objectName: "rejectButton"
            text: "Reject"
            color: "#FF2C3E"
            textColor: "white"
            Accessible.name: "Reject call from " + dialog.callerName
            onClicked: dialog.reject()
        },
        RoundedButton {
            id: audioButton
            objectName: "acceptAudioButton"
            text: "Audio"
            color: "#00EDD0"
            Accessible.name: "Accept audio call from " + dialog.callerName
            onClicked: dialog._accept(false)
        },
        RoundedButton {
            objectName: "acceptVideoButton"
            text: "Video"
            color: "#00EDD0"
            visible: dialog.video
            Accessible.name: "Accept video call from " + dialog.callerName
            onClicked: dialog._accept(true)
        }
    ]
}
