import QtQuick 2.12
import QtMultimedia 5.12
import QtGraphicalEffects 1.12

// The video settings: the camera choice, its preview and the hardware-encoding switch. Shown as
// the settings page's video panel and, without the preview, in the session's settings dialog.
Column {
    id: page

    property bool hasPreview: true
    property var cameraManager: controller.cameraManager
    property var settingsManager: controller.settingsManager
    // No hardware video encoder is available on this platform: its row stays hidden.
    property bool hardwareEncoderAvailable: false

    spacing: 20

    onActiveFocusChanged: if (activeFocus) cameraBox.forceActiveFocus()

    onVisibleChanged: {
        if (!page.hasPreview) {
            page.cameraManager.requestCameraUsagePermission()
            return
        }
        if (page.visible)
            page.cameraManager.startPreview()
        else
            page.cameraManager.stopPreview()
        output.visible = page.visible
    }
    Component.onCompleted: if (page.visible && page.hasPreview) page.cameraManager.startPreview()

    component Heading: Text {
        font.family: "Roboto"
        font.styleName: "Bold"
        font.weight: Font.Bold
        font.pixelSize: 16
        color: "#54565B"
    }
    component SubHeading: Text {
        font.family: "Roboto"
        font.pixelSize: 14
        color: "#72777B"
    }

    Item {
        width: page.width
        height: cameraBox.height

        Column {
            anchors.left: parent.left
            anchors.right: cameraBox.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Heading { text: "Camera" }
            SubHeading { text: "Select and preview your video camera" }
        }

        Dropdown {
            id: cameraBox
            objectName: "cameraBox"
            anchors.right: parent.right
            width: parent.width / 3
            description: "Choose camera device"
            model: page.cameraManager.cameras
            enabled: count > 0
            // The empty name is the first entry's "No camera selected".
            currentIndex: count === 0 ? -1 : Math.max(0, model.indexOf(page.cameraManager.selectedCamera))
            displayText: count === 0 ? "No cameras available" : currentText
            onActivated: {
                page.cameraManager.selectedCamera = model[index]
                // Without a preview on show (the session's settings) nothing would stop a
                // preview started here: the camera would stay busy after the dialog closed.
                if (page.hasPreview)
                    page.cameraManager.restartPreview()
            }
        }
    }

    Rectangle {
        id: previewFrame
        visible: page.hasPreview
        width: page.width
        height: page.width / 2
        radius: 4
        color: "grey"

        VideoOutput {
            id: output
            objectName: "preview"
            anchors.fill: parent
            source: page.hasPreview ? page.cameraManager.previewProvider : null
            fillMode: VideoOutput.PreserveAspectCrop
            orientation: page.cameraManager.previewProvider.rotation || 0
            layer.enabled: true
            layer.effect: OpacityMask {
                maskSource: Rectangle {
                    width: output.width
                    height: output.height
                    radius: previewFrame.radius
                }
            }
        }
    }

    // Kept for a later choice of resolution: the quality is stored and reported, not applied.
    Item {
        visible: false
        width: page.width
        height: 0
        Heading { text: "Video Resolution" }
        SubHeading { text: "High resolution requires more CPU" }
        Dropdown {
            description: "Video Quality"
            model: ["Low", "Medium", "High"]
            currentIndex: page.settingsManager.videoQuality
            onActivated: {
                page.cameraManager.previewProvider.quality = index
                page.settingsManager.videoQuality = index
            }
        }
    }

    Item {
        visible: page.hasPreview && page.hardwareEncoderAvailable
        width: page.width
        height: visible ? hardwareSwitch.height : 0

        Column {
            anchors.left: parent.left
            anchors.right: hardwareSwitch.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Heading { text: "Hardware video encoding" }
            SubHeading { text: "Optimizes CPU usage by performing hardware video encoding" }
        }

        ToggleSwitch {
            id: hardwareSwitch
            anchors.right: parent.right
            Accessible.description: "Optimizes CPU usage by performing hardware video encoding"
            Component.onCompleted: checked = page.settingsManager.hardwareVideoEncoding
            onCheckedChanged: page.settingsManager.hardwareVideoEncoding = checked
        }
    }
}
