import QtQuick 2.12
import QtQuick.Controls 2.12
import QtGraphicalEffects 1.12
import "qrc:/js/UserPicture.js" as UserPicture

// The session invitation: accept with or without video, or reject. Escape rejects. The dialog
// destroys itself once answered. It rings from its creation to its destruction, and the ringtone
// is its own: another invitation or a preview of the same sound cannot end it early.
DialogBase {
    id: dialog

    property string callerId
    property string callerName
    property string sessionName
    property bool video: true

    // The objects the dialog uses; a test may hand in stand-ins.
    property var app: typeof controller !== "undefined" ? controller : null
    property var settingsManager: app ? app.settingsManager : null
    property var audioPlayer: app && app.kernel ? app.kernel.audioPlayer : null
    property string apiUrl: app ? app.networkManager.apiUrl : ""
    readonly property string ringtone: settingsManager ? settingsManager.ringtone : ""
    property string _ringing: ""
    property bool _notified: false

    signal accept(var video)

    function _accept(withVideo) {
        if (_done)
            return
        _done = true
        stopRinging()
        dialog.accept(withVideo)
        close()
    }

    function notificationText() {
        return callerName + " is inviting for " + (video ? "a video" : "an audio") + " session"
    }

    function stopRinging() {
        if (_ringing.length > 0 && audioPlayer)
            audioPlayer.stop(_ringing, dialog)
        _ringing = ""
    }

    width: 320
    height: 330

    Component.onCompleted: {
        if (audioPlayer && ringtone.length > 0) {
            _ringing = ringtone
            audioPlayer.play(ringtone, settingsManager.notificationsVolume, 15, dialog)
        }
    }
    Component.onDestruction: stopRinging()
    onRejected: stopRinging()
    onVisibleChanged: {
        if (!visible || _notified)
            return
        _notified = true
        if (settingsManager && settingsManager.notificateSessionInvitation && app)
            app.postNotification("Tallowmere", notificationText())
    }
    onOpened: audioButton.forceActiveFocus()

    background: Item {
        RectangularGlow {
            anchors.fill: card
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            glowRadius: 10
            spread: 0.1
            color: "#55000000"
            cornerRadius: card.radius + glowRadius
        }
        Rectangle {
            id: card
            anchors.fill: parent
            radius: 4
            color: "#242426"
        }
    }

    contentItem: FocusScope {
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 28
            width: parent.width - 40
            spacing: 8

            ProfilePicture {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 128
                height: 128
                padding: 10
                name: dialog.callerName
                imageSource: UserPicture.address(dialog.apiUrl, dialog.callerId)
            }

            Item { width: 1; height: 4 }

            Text {
                objectName: "callerName"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: dialog.callerName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: "white"
                font.family: "Roboto"
                font.styleName: "Bold"
                font.weight: Font.Bold
                font.pixelSize: 18
            }

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "is calling you"
                color: "white"
                font.family: "Roboto"
                font.pixelSize: 14
            }
        }

        Row {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 12
            height: 68 - 24
            spacing: 12
            readonly property real buttonWidth: (width - spacing * (dialog.video ? 2 : 1)) / (dialog.video ? 3 : 2)

            IconButton {
                objectName: "rejectButton"
                width: buttons.buttonWidth
                height: buttons.height
                imageSource: "qrc:/icons/end-call.svg"
                iconColor: "white"
                backgroundColor: "#FF2C3E"
                border.width: 0
                padding: 11
                Accessible.name: "Reject call from " + dialog.callerName
                onClicked: dialog.reject()
            }

            IconButton {
                id: audioButton
                objectName: "acceptAudioButton"
                width: buttons.buttonWidth
                height: buttons.height
                imageSource: "qrc:/icons/microphone.svg"
                iconColor: "black"
                backgroundColor: "#00EDD0"
                border.width: 0
                padding: 11
                Accessible.name: "Accept audio call from " + dialog.callerName
                onClicked: dialog._accept(false)
            }

            IconButton {
                objectName: "acceptVideoButton"
                width: buttons.buttonWidth
                height: buttons.height
                visible: dialog.video
                imageSource: "qrc:/icons/camera-on.svg"
                iconColor: "black"
                backgroundColor: "#00EDD0"
                border.width: 0
                padding: 11
                Accessible.name: "Accept video call from " + dialog.callerName
                onClicked: dialog._accept(true)
            }
        }
    }
}
