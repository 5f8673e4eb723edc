import QtQuick 2.12
import QtGraphicalEffects 1.12

// A round user picture: the initials of the name, covered by the picture from the service once it
// has been fetched, with an optional presence badge and a remove overlay.
Rectangle {
    id: picture

    property string imageSource
    property string name
    property bool online: false
    property bool inSession: false
    property bool showStatus: false
    property bool showRemove: false
    property color indicatorColor: "red"
    property real padding: 0
    property color maskColor: color
    // Appended to every load so that each one uses a new address and no cached copy.
    property real version: 0
    readonly property string initials: initialsOf(name)
    readonly property bool pictureShown: image.status === Image.Ready && image.source != ""

    signal remove()

    // The first letter of the name and every letter after a whitespace, each with the whitespace
    // before it; only the letters A to Z count, their case is kept.
    function initialsOf(text) {
        var pieces = (text || "").match(/(^|\s)[A-Za-z]/g)
        return pieces ? pieces.join("") : ""
    }

    property var _request: null

    function _reload() {
        image.source = ""
        if (_request) {
            _request.onreadystatechange = null
            _request.abort()
        }
        if (imageSource.length === 0)
            return
        if (!_request)
            _request = new XMLHttpRequest()
        var request = _request
        var address = imageSource
        request.onreadystatechange = function() {
            if (request.readyState !== XMLHttpRequest.DONE)
                return
            request.onreadystatechange = null
            if (request.status === 200 && picture.imageSource.length > 0 && picture.imageSource === address) {
                image.source = picture.imageSource + "?version=" + picture.version
                picture.version += 1
            }
        }
        request.open("GET", address)
        request.send()
    }

    onImageSourceChanged: _reload()
    Component.onCompleted: _reload()
    Component.onDestruction: {
        if (_request) {
            _request.onreadystatechange = null
            _request.abort()
        }
    }

    width: 128
    height: 128
    radius: width / 2
    color: Qt.darker("#F3F3F6", 1.5)

    Text {
        id: initialsText
        objectName: "initials"
        anchors.fill: parent
        anchors.margins: picture.height / 8
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: picture.initials
        color: "#72777B"
        font.family: "Roboto"
        font.styleName: "Light"
        font.weight: Font.Light
        font.pixelSize: Math.max(1, Math.round(picture.height / 3))
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }

    Image {
        id: image
        objectName: "picture"
        anchors.fill: parent
        anchors.margins: picture.padding
        fillMode: Image.PreserveAspectCrop
        sourceSize: Qt.size(width * 2, height * 2)
        asynchronous: true
        cache: false
        visible: false
    }

    Rectangle {
        id: mask
        anchors.fill: image
        radius: width / 2
        visible: false
    }

    OpacityMask {
        anchors.fill: image
        source: image
        maskSource: mask
        visible: image.status === Image.Ready
    }

    Rectangle {
        objectName: "removeOverlay"
        anchors.fill: parent
        radius: width / 2
        color: "#FF494C"
        visible: picture.showRemove && hover.containsMouse

        Icon {
            anchors.centerIn: parent
            width: 24
            height: 24
            imageSource: "qrc:/icons/trash.svg"
            color: "white"
        }
    }

    MouseArea {
        id: hover
        anchors.fill: parent
        enabled: picture.showRemove
        hoverEnabled: picture.showRemove
        cursorShape: picture.showRemove ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: picture.remove()
    }

    Badge {
        objectName: "presenceBadge"
        visible: picture.showStatus
        width: picture.height / 3.5
        height: width
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: -width / 16
        anchors.rightMargin: -width / 16
        border.width: 1
        border.color: "white"
        color: picture.inSession ? "gold" : picture.online ? "#00D2BE" : picture.indicatorColor
    }
}
