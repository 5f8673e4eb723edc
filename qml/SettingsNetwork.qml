import QtQuick 2.12

// The network settings: automatic port forwarding, or the three ports the user forwards himself.
Column {
    id: panel

    readonly property var settings: controller.settingsManager
    readonly property var ports: [
        { title: "Audio Port", description: "Define audio port", setting: "portForwardAudio", placeholder: false },
        { title: "Video Port", description: "Define video port", setting: "portForwardVideo", placeholder: true },
        { title: "Control Port", description: "Define control port", setting: "portForwardControl", placeholder: true }
    ]
    readonly property alias portRow: portRow

    spacing: 15

    onActiveFocusChanged: {
        if (activeFocus)
            forwarding.toggle.forceActiveFocus()
    }

    SettingsRow {
        id: forwarding
        objectName: "portForwardAuto"
        title: "Auto port forwarding"
        description: "When enabled, port forwarding is handled automatically"
        switchDescription: "When enabled, port forwarding is handled automatically"
        setting: "portForwardAuto"
        separator: false
    }

    Item {
        width: 1
        height: 10
    }

    Row {
        id: portRow
        objectName: "portRow"
        width: panel.width
        height: panel.settings.portForwardAuto ? 0 : 80
        clip: true
        spacing: 20

        Repeater {
            model: panel.ports

            Column {
                width: (portRow.width - 2 * portRow.spacing) / 3
                spacing: 8

                Text {
                    text: modelData.title
                    font.family: "Roboto"
                    font.bold: true
                    font.pixelSize: 16
                    color: "#54565B"
                }

                TextInputField {
                    id: field
                    objectName: modelData.setting
                    width: parent.width
                    isSquare: true
                    color: "#54565B"
                    font.pixelSize: 16
                    description: modelData.description
                    placeholder: modelData.placeholder ? panel.settings[modelData.setting] : ""
                    input.validator: IntValidator { bottom: 1; top: 65535 }

                    Component.onCompleted: text = panel.settings[modelData.setting]
                    // Only the user's edits are written; the settings keep a text that is no
                    // port, or that clashes with another port, out of the store.
                    Connections {
                        target: field.input
                        function onTextEdited() { panel.settings[modelData.setting] = field.text }
                        // Leaving the field shows what is really stored (editingFinished is not
                        // sent for a text the validator does not accept).
                        function onActiveFocusChanged() {
                            if (!field.input.activeFocus)
                                field.text = panel.settings[modelData.setting]
                        }
                    }
                }
            }
        }
    }
}
