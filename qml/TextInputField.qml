import QtQuick 2.12

// A one-line text input with a placeholder, optionally on a light fill or over an underline.
FocusScope {
    id: field

    property alias text: input.text
    property string placeholder
    property string description: placeholder
    property bool isPassword: false
    property alias echoMode: input.echoMode
    property alias font: input.font
    property alias color: input.color
    property alias horizontalAlignment: input.horizontalAlignment
    readonly property alias length: input.length
    readonly property alias input: input
    readonly property alias inputFocus: input.activeFocus
    property bool isSquare: false
    property bool isLine: false
    property alias radius: fill.radius
    property alias fillColor: fill.color
    property alias readOnly: input.readOnly

    signal accepted()

    implicitHeight: 40
    implicitWidth: 200
    activeFocusOnTab: true

    Rectangle {
        id: fill
        anchors.fill: parent
        visible: field.isSquare
        color: "#F3F3F6"
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        visible: field.isLine
        color: "#878F9D"
    }

    TextInput {
        id: input
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        focus: true
        clip: true
        color: "#878F9D"
        selectionColor: "#04ECD5"
        selectedTextColor: "black"
        selectByMouse: true
        font.family: "Roboto"
        font.styleName: "Regular"
        font.pixelSize: 15
        activeFocusOnTab: true

        Accessible.role: Accessible.EditableText
        Accessible.name: field.description
        Accessible.description: field.description
        Accessible.passwordEdit: field.isPassword

        onAccepted: field.accepted()
        onActiveFocusChanged: {
            if (activeFocus && typeof controller !== "undefined" && controller)
                controller.grabFocus()
        }
        onEditingFinished: {
            if (typeof controller !== "undefined" && controller)
                controller.releaseFocus()
        }
    }

    Text {
        id: placeholderText
        anchors.fill: input
        text: field.placeholder
        visible: input.length === 0 && input.preeditText.length === 0
        color: input.color
        font: input.font
        horizontalAlignment: input.horizontalAlignment
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }

    MouseArea {
        // Clicks anywhere on the field start editing, not just on the text line.
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        acceptedButtons: Qt.LeftButton
        onPressed: {
            input.forceActiveFocus()
            mouse.accepted = false
        }
    }
}
