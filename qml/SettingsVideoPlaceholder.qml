import QtQuick 2.12

// The video panel as it stands without camera support: no camera to choose.
Column {
    id: panel

    spacing: 20

    onActiveFocusChanged: {
        if (activeFocus)
            camera.forceActiveFocus()
    }

    Item {
        width: panel.width
        height: Math.max(headings.height, camera.height)

        Column {
            id: headings
            anchors.left: parent.left
            anchors.right: camera.left
            anchors.rightMargin: 20
            spacing: 4
            Text {
                text: "Camera"
                font.family: "Roboto"
                font.bold: true
                font.pixelSize: 16
                color: "#54565B"
            }
            Text {
                text: "Select and preview your video camera"
                font.family: "Roboto"
                font.pixelSize: 14
                color: "#72777B"
            }
        }

        Dropdown {
            id: camera
            objectName: "camera"
            anchors.right: parent.right
            width: panel.width / 3
            description: "Choose camera device"
            model: []
            enabled: false
            displayText: "No cameras available"
        }
    }
}
