import QtQuick 2.12
import QtQuick.Window 2.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory

// The audio panel: input and output device and channel, and the two device tests, each shown in
// a monitor dialog. A test runs exactly as long as its dialog: closing it, the dialog going away
// by any other road, the window being hidden or this panel going all end the test.
Column {
    id: panel

    readonly property var audioManager: controller.audioManager
    property var dialog: null
    property bool hasTestButtons: true
    readonly property alias inputDevice: inputDevice
    readonly property alias outputDevice: outputDevice
    readonly property alias inputChannel: inputChannel
    readonly property alias outputChannel: outputChannel
    readonly property alias testInputButton: testInput
    readonly property alias testOutputButton: testOutput

    function handleClose() {
        panel.forceActiveFocus()
        audioManager.stopMonitoring()
    }

    function openMonitor(title, name, channel, mode) {
        if (!dialog) {
            var host = panel.Window.window ? panel.Window.window.contentItem : panel
            var created = ComponentFactory.create(host, "qrc:/qml/DialogMonitor.qml")
            if (!created)
                return
            created.rejected.connect(handleClose)
            // A dialog destroyed without closing (its window torn down) still ends its test, and
            // the panel never keeps a dialog that is gone.
            created.Component.destruction.connect(function() {
                if (panel.dialog === created) {
                    panel.dialog = null
                    audioManager.stopMonitoring()
                }
            })
            dialog = created
        }
        dialog.title = title
        dialog.deviceName = name
        dialog.deviceChannel = channel
        dialog.visible = true
        dialog.open()
        audioManager.startMonitoring(mode)
    }

    width: parent ? parent.width : 0
    spacing: 20

    onActiveFocusChanged: {
        if (activeFocus)
            inputDevice.forceActiveFocus()
    }
    Component.onDestruction: {
        if (dialog) {
            audioManager.stopMonitoring()
            dialog.onCancel()
        }
    }

    Connections {
        target: panel.Window.window
        function onVisibleChanged() {
            if (panel.dialog && !panel.Window.window.visible)
                panel.dialog.onCancel()
        }
    }

    component Heading: Text {
        font.family: "Roboto"
        font.bold: true
        font.pixelSize: 16
        color: "#54565B"
    }

    Row {
        width: panel.width
        spacing: 20
        Column {
            width: (panel.width - 20) / 2
            spacing: 8
            Heading { text: "Input Device" }
            Dropdown {
                id: inputDevice
                objectName: "inputDevice"
                width: parent.width
                description: "Choose input device"
                model: audioManager.inputDevices
                enabled: audioManager.inputDevices.length > 0
                currentIndex: audioManager.inputDevices.indexOf(audioManager.inputDeviceName)
                displayText: audioManager.inputDevices.length === 0 ? "No devices available" : audioManager.inputDeviceName
                onActivated: audioManager.selectInputDevice(audioManager.inputDevices[index])
            }
        }
        Column {
            width: (panel.width - 20) / 2
            spacing: 8
            Heading { text: "Output Device" }
            Dropdown {
                id: outputDevice
                objectName: "outputDevice"
                width: parent.width
                description: "Choose output device"
                model: audioManager.outputDevices
                enabled: audioManager.outputDevices.length > 0
                currentIndex: audioManager.outputDevices.indexOf(audioManager.outputDeviceName)
                displayText: audioManager.outputDevices.length === 0 ? "No devices available" : audioManager.outputDeviceName
                onActivated: audioManager.selectOutputDevice(audioManager.outputDevices[index])
            }
        }
    }

    Row {
        width: panel.width
        spacing: 20
        Column {
            width: (panel.width - 20) / 2
            spacing: 8
            Heading { text: "Input Channel" }
            Dropdown {
                id: inputChannel
                objectName: "inputChannel"
                width: parent.width
                description: "Choose input channel"
                model: audioManager.inputDeviceChannels
                enabled: audioManager.inputDeviceChannels.length > 0
                currentIndex: audioManager.inputChannel
                displayText: audioManager.inputDeviceChannels.length === 0 ? "No input channels available"
                                                                           : audioManager.inputDeviceChannels[audioManager.inputChannel] || ""
                onActivated: audioManager.selectInputChannel(index)
            }
        }
        Column {
            width: (panel.width - 20) / 2
            spacing: 8
            Heading { text: "Output Channel" }
            Dropdown {
                id: outputChannel
                objectName: "outputChannel"
                width: parent.width
                description: "Choose output channel"
                model: audioManager.outputDeviceChannels
                enabled: audioManager.outputDeviceChannels.length > 0
                currentIndex: audioManager.outputChannel
                displayText: audioManager.outputDeviceChannels.length === 0 ? "No output channels available"
                                                                            : audioManager.outputDeviceChannels[audioManager.outputChannel] || ""
                onActivated: audioManager.selectOutputChannel(index)
            }
        }
    }

    Row {
        visible: panel.hasTestButtons
        width: panel.width
        spacing: 20

        component TestButton: RoundedButton {
            width: (panel.width - 20) / 2
            height: 40
            radius: 4
            color: "white"
            textColor: "#4B4E53"
            border.width: 1
            border.color: "#C3C3C7"
        }

        TestButton {
            id: testInput
            objectName: "testInput"
            text: "Test Input Device"
            Accessible.description: "Test input device"
            enabled: audioManager.inputDevices.length > 0 && audioManager.inputDeviceChannels.length > 0
            onClicked: panel.openMonitor("Monitoring Input", audioManager.inputDeviceName,
                                         audioManager.inputDeviceChannels[audioManager.inputChannel] || "", 1)
        }
        TestButton {
            id: testOutput
            objectName: "testOutput"
            text: "Test Output Device"
            Accessible.description: "Test output device"
            enabled: audioManager.outputDevices.length > 0 && audioManager.outputDeviceChannels.length > 0
            onClicked: panel.openMonitor("Monitoring Output", audioManager.outputDeviceName,
                                         audioManager.outputDeviceChannels[audioManager.outputChannel] || "", 2)
        }
    }
}
