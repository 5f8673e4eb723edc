import QtQuick 2.12
import QtQuick.Controls 2.12

// The general settings: window behaviour, notifications, the session controls and the sounds.
Flickable {
    id: panel

    readonly property var settings: controller.settingsManager
    readonly property var player: controller.kernel.audioPlayer
    readonly property bool trayAvailable: controller.systemTrayAvailable
    readonly property var ringtones: [
        { label: "Sunrise", url: "qrc:/sounds/call-sound-1.wav" },
        { label: "Trip to Mars", url: "qrc:/sounds/call-sound-2.wav" },
        { label: "Space Arpeggio", url: "qrc:/sounds/call-sound-3.wav" },
        { label: "Light Speed", url: "qrc:/sounds/call-sound-4.wav" }
    ]
    readonly property alias volumeSlider: volume
    readonly property alias ringtoneBox: ringtone
    // The preview this panel started; the player counts it as this panel's claim, so stopping it
    // never silences the same sound started by someone else (an invitation's ringtone).
    property string previewing: ""

    function ringtoneIndex() {
        for (var i = 0; i < ringtones.length; ++i) {
            if (ringtones[i].url === settings.ringtone)
                return i
        }
        return 1
    }

    function updatePreview() {
        // Focus from the keyboard counts as holding the slider; focus that a click left behind
        // does not, or releasing the mouse would never end the preview.
        var held = volume.pressed || (volume.activeFocus && volume.focusReason !== Qt.MouseFocusReason)
        var wanted = held && visible ? settings.ringtone : ""
        if (previewing !== "" && previewing !== wanted) {
            player.stop(previewing, panel)
            previewing = ""
        }
        if (wanted !== "") {
            player.play(wanted, volume.value, 0, panel)
            previewing = wanted
        }
    }

    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    // Scrolled rows end at the panel's top edge instead of running over the heading above it.
    clip: true
    onVisibleChanged: updatePreview()
    onActiveFocusChanged: {
        if (activeFocus)
            background.toggle.forceActiveFocus()
    }
    Component.onDestruction: {
        if (previewing !== "")
            player.stop(previewing, panel)
    }

    ScrollBar.vertical: ScrollBar {
        parent: panel.parent
        x: panel.x + panel.width + 15
        y: panel.y
        height: panel.height
        width: 8
        policy: panel.contentHeight > panel.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        visible: panel.visible && panel.contentHeight > panel.height
        contentItem: Rectangle { implicitWidth: 8; radius: 4; color: "#D8D8D8" }
    }

    Column {
        id: column
        width: panel.width
        spacing: 15
        Accessible.role: Accessible.Grouping
        Accessible.description: "General Settings"

        SettingsRow {
            objectName: "alwaysOnTop"
            title: "Stay on top"
            description: "Window will always be above all the others"
            setting: "alwaysOnTop"
            switchDescription: "If enabled, application window will always be on top"
        }
        SettingsRow {
            id: background
            objectName: "runInBackground"
            title: "Startup and Close"
            // Without a tray there is no way back to a hidden window, so closing it always quits.
            description: panel.trayAvailable ? "Keep running in background"
                                             : "Keep running in background (needs a system tray; without one, closing the window quits)"
            setting: "runInBackground"
            switchDescription: "On close window, keep running in background"
            toggle.enabled: panel.trayAvailable
        }
        SettingsRow {
            objectName: "notificateUserPresence"
            topSpace: 10
            title: "User status notifications"
            description: "Notify when user status changes"
            setting: "notificateUserPresence"
            switchDescription: "Notify when user goes online or offline"
        }
        SettingsRow {
            objectName: "notificateSessionInvitation"
            topSpace: 10
            title: "Session invitation notifications"
            description: "Notify when receiving a session invitation"
            setting: "notificateSessionInvitation"
            switchDescription: "Notify when receiving a session invitation"
        }
        SettingsRow {
            objectName: "autoHide"
            topSpace: 10
            title: "Auto-hide controls"
            description: "Automatically hide controls during call"
            setting: "autoHide"
            switchDescription: "Automatically hide controls during a call"
        }

        Item {
            width: column.width
            height: 20 + sounds.height

            Text {
                y: 20
                width: Math.max(column.width / 3, implicitWidth)
                text: "Sounds"
                font.family: "Roboto"
                font.bold: true
                font.pixelSize: 16
                color: "#54565B"
            }

            Column {
                id: sounds
                y: 20
                anchors.right: parent.right
                width: column.width * 2 / 3 - 20
                spacing: 20

                Column {
                    width: parent.width
                    spacing: 8
                    Text {
                        text: "Ringtone"
                        font.family: "Roboto"
                        font.pixelSize: 14
                        color: "#72777B"
                    }
                    Dropdown {
                        id: ringtone
                        objectName: "ringtone"
                        width: parent.width
                        description: "Change ringtone when receiving an invite for a session"
                        model: panel.ringtones.map(function(r) { return r.label })
                        currentIndex: panel.ringtoneIndex()
                        onActivated: panel.settings.ringtone = "qrc:/sounds/call-sound-" + (index + 1) + ".wav"
                    }
                }

                Column {
                    width: parent.width
                    spacing: 8
                    Text {
                        text: "Volume"
                        font.family: "Roboto"
                        font.pixelSize: 14
                        color: "#72777B"
                    }
                    Row {
                        width: parent.width
                        spacing: 8
                        Icon {
                            width: 32
                            height: 32
                            imageSource: "qrc:/icons/volume-down.svg"
                        }
                        Slider {
                            id: volume
                            objectName: "volume"
                            width: parent.width - 2 * 32 - 2 * parent.spacing
                            height: 32
                            from: 0
                            to: 1.0
                            stepSize: 0.01
                            focusPolicy: Qt.StrongFocus
                            Accessible.name: "Volume"
                            Accessible.description: "Adjust sound effects volume"

                            Component.onCompleted: value = panel.settings.notificationsVolume
                            onValueChanged: {
                                panel.settings.notificationsVolume = value
                                if (panel.previewing !== "")
                                    panel.player.play(panel.previewing, value, 0, panel)
                            }
                            onPressedChanged: panel.updatePreview()
                            onActiveFocusChanged: panel.updatePreview()
                            onFocusReasonChanged: panel.updatePreview()

                            background: Rectangle {
                                x: volume.leftPadding
                                y: volume.topPadding + volume.availableHeight / 2 - height / 2
                                width: volume.availableWidth
                                height: 4
                                radius: 2
                                color: "#bdbebf"
                                Rectangle {
                                    width: volume.visualPosition * parent.width
                                    height: parent.height
                                    radius: 2
                                    color: "#04ECD5"
                                }
                            }
                            handle: Rectangle {
                                x: volume.leftPadding + volume.visualPosition * (volume.availableWidth - width)
                                y: volume.topPadding + volume.availableHeight / 2 - height / 2
                                width: 20
                                height: 20
                                radius: 8
                                color: "white"
                                border.color: "#DFDFE1"
                            }
                        }
                        Icon {
                            width: 32
                            height: 32
                            imageSource: "qrc:/icons/volume-up.svg"
                        }
                    }
                }
            }
        }
    }

    Connections {
        target: panel.settings
        function onRingtoneChanged() {
            ringtone.currentIndex = panel.ringtoneIndex()
            // A preview that plays goes on with the new sound.
            if (panel.previewing !== "")
                panel.updatePreview()
        }
    }
}
