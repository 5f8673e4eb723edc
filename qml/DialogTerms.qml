import QtQuick 2.12
import QtQuick.Controls 2.12
import QtGraphicalEffects 1.12

// The service's terms of service in a modal, read-only text. It has no buttons: Escape or a press
// outside closes it.
Popup {
    id: dialog

    property string termsText: "These terms are provided by the operator of the Tallowmere service you sign up with. "
        + "By creating an account you agree to use the service lawfully, to keep your credentials to yourself, "
        + "and to respect the people you hold sessions with. Audio and video travel directly between the "
        + "participants' computers; the service only introduces them to each other and carries the signalling."

    x: Math.round(((parent ? parent.width : width) - width) / 2)
    y: Math.round(((parent ? parent.height : height) - height) / 2)
    width: 640
    height: Math.max(440, implicitHeight)
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onClosed: dialog.destroy()

    background: Item {
        RectangularGlow {
            anchors.fill: card
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            glowRadius: 8
            color: "#22000000"
            cornerRadius: card.radius + glowRadius
        }
        Rectangle {
            id: card
            anchors.fill: parent
            radius: 4
            color: "white"
        }
    }

    contentItem: Item {
        Text {
            id: header
            anchors.left: parent.left
            anchors.right: parent.right
            height: 70
            text: "Terms & Conditions"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: "Roboto"
            font.pixelSize: 22
            color: "black"
        }

        ScrollView {
            anchors.top: header.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 25
            anchors.topMargin: 0
            clip: true

            TextArea {
                objectName: "termsText"
                readOnly: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: dialog.termsText
                font.family: "Roboto"
                font.pixelSize: 14
                color: "#54565B"
                background: null
            }
        }
    }
}
