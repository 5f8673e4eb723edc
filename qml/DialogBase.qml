import QtQuick 2.12
import QtQuick.Controls 2.12
import QtGraphicalEffects 1.12

// The frame every dialog shares: a modal white card with a header, a content area and a footer
// for buttons. Escape closes it; clicks outside do nothing. A dialog that closes without having
// been accepted counts as rejected.
Popup {
    id: dialog

    property string title
    property alias content: contentArea.data
    property alias footer: footerArea.data
    property bool destroyOnClose: true
    // Set once the outcome is known, so that closing reports it only once.
    property bool _done: false
    // Closing without having been accepted reports this (the message dialog counts it as accepted).
    property bool closeAccepts: false
    // The owner closes the dialog without an outcome (a newer dialog took its place).
    property bool dismissed: false
    // Set by the owner: undoes the connections it made to the dialog's signals.
    property var _detach: null

    signal accepted()
    signal rejected()

    function accept() {
        if (_done)
            return
        _done = true
        dialog.accepted()
        close()
    }

    function reject() {
        if (_done)
            return
        _done = true
        dialog.rejected()
        close()
    }

    // Closes without accepting or rejecting.
    function dismiss() {
        dismissed = true
        _done = true
        close()
    }

    x: Math.round(((parent ? parent.width : width) - width) / 2)
    y: Math.round(((parent ? parent.height : height) - height) / 2)
    width: 480
    height: Math.max(250, implicitHeight)
    implicitHeight: 70 + contentArea.childrenRect.height + 70
    modal: true
    focus: true
    padding: 0
    visible: false
    closePolicy: Popup.CloseOnEscape

    onAboutToShow: _done = false
    onClosed: {
        if (!_done) {
            _done = true
            if (closeAccepts)
                dialog.accepted()
            else
                dialog.rejected()
        }
        if (destroyOnClose)
            dialog.destroy()
    }

    Overlay.modal: Rectangle {
        color: "#33000000"
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
        NumberAnimation { property: "scale"; from: 0.95; to: 1; duration: 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100 }
    }

    background: Item {
        RectangularGlow {
            anchors.fill: card
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            glowRadius: 8
            spread: 0.1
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

    contentItem: FocusScope {
        id: body

        Text {
            id: header
            height: 70
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 25
            anchors.rightMargin: 25
            verticalAlignment: Text.AlignVCenter
            text: dialog.title
            font.family: "Roboto"
            font.styleName: "Regular"
            font.pixelSize: 22
            color: "black"
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }

        FocusScope {
            id: contentArea
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: header.bottom
            anchors.bottom: footerArea.top
            anchors.leftMargin: 25
            anchors.rightMargin: 25
            focus: true
        }

        Row {
            id: footerArea
            height: 70
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 20
            topPadding: (70 - (children.length > 0 ? children[0].height : 0)) / 2
        }
    }
}
