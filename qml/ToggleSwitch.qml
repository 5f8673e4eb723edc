import QtQuick 2.12
import QtQuick.Controls 2.12

// An on/off switch with a square track and an optional label on its right.
Switch {
    id: toggle

    padding: 0
    spacing: 10
    hoverEnabled: true

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checked: checked
    Accessible.onPressAction: toggle.toggle()

    indicator: Rectangle {
        implicitWidth: 52
        implicitHeight: 26
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        radius: 4
        color: toggle.checked ? "#00ECD5" : "#E8E8EE"
        opacity: toggle.enabled ? 1 : 0.3

        Behavior on color {
            ColorAnimation { duration: 150 }
        }

        Rectangle {
            width: 18
            height: 18
            radius: 2
            color: "white"
            y: (parent.height - height) / 2
            x: toggle.checked ? parent.width - width - 4 : 4

            Behavior on x {
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
        }
    }

    contentItem: Text {
        leftPadding: toggle.indicator.width + toggle.spacing
        text: toggle.text
        visible: toggle.text.length > 0
        font.family: "Roboto"
        font.pixelSize: 14
        color: toggle.down ? "#17a81a" : "#21be2b"
        opacity: toggle.enabled ? 1 : 0.3
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
}
