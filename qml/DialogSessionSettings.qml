import QtQuick 2.12

// The settings that matter during a session, opened from the session page: the audio devices and
// channels (no device tests: the stream is busy with the session) and the camera (no preview: the
// camera may be in use by the session). Choices take effect at once, as on the settings page.
DialogBase {
    id: dialog

    readonly property alias audioPanel: audioPanel
    readonly property alias videoPanel: videoPanel

    title: "Audio Settings"
    width: 640
    height: 480

    onOpened: audioPanel.forceActiveFocus()

    content: Column {
        width: parent ? parent.width : 0
        spacing: 20

        AudioSettings {
            id: audioPanel
            objectName: "sessionAudioSettings"
            width: parent.width
            hasTestButtons: false
        }

        Text {
            objectName: "videoHeading"
            width: parent.width
            text: "Video Settings"
            font.family: "Roboto"
            font.styleName: "Regular"
            font.pixelSize: 22
            color: "black"
        }

        VideoSettings {
            id: videoPanel
            objectName: "sessionVideoSettings"
            width: parent.width
            hasPreview: false
        }
    }

    footer: RoundedButton {
        objectName: "settingsOkButton"
        text: "OK"
        onClicked: dialog.accept()
    }
}
