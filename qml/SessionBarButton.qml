import QtQuick 2.12
import QtQuick.Controls 2.12

// A 72 by 40 button of the session bars: an icon in a frame, filled while checked.
Button {
    id: button

    property string imageSource
    property color iconColor: "white"
    property color frameColor: "#7E7985"
    property color checkedColor: "#04ECD5"
    property string toolTip

    width: 72
    height: 40
    padding: 9
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    Accessible.role: checkable ? Accessible.CheckBox : Accessible.Button
    Accessible.checked: checked
    Accessible.onPressAction: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    ToolTip.visible: hovered && toolTip.length > 0
    ToolTip.delay: 1000
    ToolTip.timeout: 5000
    ToolTip.text: toolTip

    contentItem: Icon {
        imageSource: button.imageSource
        color: button.checked ? "black" : button.enabled ? button.iconColor : "#7E7985"
    }

    background: Rectangle {
        radius: 4
        color: button.checked ? button.checkedColor
             : button.down ? Qt.rgba(1, 1, 1, 0.3)
             : button.hovered ? Qt.rgba(1, 1, 1, 0.15) : "transparent"
        border.width: button.activeFocus ? 2 : 1
        border.color: button.activeFocus ? "#04ECD5" : button.checked ? button.checkedColor : button.frameColor
        opacity: button.enabled ? 1 : 0.4
    }
}
