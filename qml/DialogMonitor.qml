import QtQuick 2.12
import Tallowmere 2.0

// Shows the level of a running device test. The dialog is single-use: closing it in any way
// rejects it and destroys it, and the next test makes a new one.
DialogBase {
    id: dialog

    property string deviceName
    property string deviceChannel
    readonly property alias meter: meter

    // Declared for the panel that owns the dialog; nothing emits it.
    signal close()

    function onCancel() {
        dialog.reject()
        dialog.destroy()
    }

    width: 480

    onVisibleChanged: {
        if (visible)
            lead.forceActiveFocus()
    }

    content: Column {
        width: parent.width
        spacing: 10

        Text {
            id: lead
            objectName: "lead"
            width: parent.width
            text: dialog.deviceName + " (" + dialog.deviceChannel + ")"
            color: "black"
            font.family: "Roboto"
            font.pixelSize: 15
            elide: Text.ElideRight
            textFormat: Text.PlainText
            activeFocusOnTab: true
            Accessible.role: Accessible.StaticText
            Accessible.name: dialog.title
            Accessible.description: text
            Accessible.focusable: true
        }

        VolumeMeter {
            id: meter
            width: parent.width
            Component.onCompleted: controller.kernel.dialogVolumeMeter = meter.instance
        }
    }

    footer: RoundedButton {
        objectName: "closeButton"
        text: "CLOSE"
        color: "transparent"
        border.width: 1
        border.color: "black"
        onClicked: dialog.onCancel()
    }
}
