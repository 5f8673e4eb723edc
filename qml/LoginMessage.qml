import QtQuick 2.12

// The message line under a login form's button: shows a text for 10 s, then clears it. A new
// text restarts the 10 s.
Text {
    id: label

    property string message
    property bool isError: false
    readonly property alias timer: clearTimer

    function show(text, error) {
        message = text
        isError = error
        clearTimer.restart()
        // Only the form on show takes the focus, so a screen reader reads the text there.
        if (label.visible)
            label.forceActiveFocus()
    }

    text: message
    color: isError ? "#FF494C" : "white"
    font.family: "Roboto"
    font.styleName: "Regular"
    font.pixelSize: 12
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    maximumLineCount: 2
    elide: Text.ElideRight
    textFormat: Text.PlainText
    activeFocusOnTab: true

    Accessible.role: Accessible.StaticText
    Accessible.name: message
    Accessible.focusable: true

    Timer {
        id: clearTimer
        interval: 10000
        onTriggered: label.message = ""
    }
}
