import QtQuick 2.12

// A captioned field of the profile page.
Column {
    id: captioned

    property string caption
    property alias text: field.text
    property alias readOnly: field.readOnly
    property alias description: field.description
    readonly property alias field: field

    signal textEdited(string text)

    spacing: 8

    Text {
        text: captioned.caption
        font.family: "Roboto Mono"
        font.styleName: "Medium"
        font.weight: Font.Bold
        font.pixelSize: 12
        color: "#3A3A3A"
    }

    Rectangle {
        width: parent.width
        height: 50
        radius: 4
        color: field.readOnly ? "#F7F6F6" : "white"
        border.width: 1
        border.color: field.inputFocus ? "#04ECD5" : "#ACACAC"

        TextInputField {
            id: field
            anchors.fill: parent
            anchors.margins: 8
            anchors.leftMargin: -10
            anchors.rightMargin: -10
            color: "#54565B"
        }

        Connections {
            target: field.input
            function onTextEdited() { captioned.textEdited(field.text) }
        }
    }
}
