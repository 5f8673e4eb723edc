import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/UserPicture.js" as UserPicture

// One mixer strip: a person's picture, mute, monitor (own strip) or route (a peer's strip), a
// level meter and a gain slider. Every control shows the participant's own state and writes it
// back, so a strip made anew (someone joined or left) shows a muted peer as muted and keeps the
// gain that was set.
Item {
    id: track

    property int trackNumber: 1
    property var model: null
    // The own strip carries the monitor toggle, a peer's strip the route button.
    property bool local: false
    property string apiUrl: typeof controller !== "undefined" ? controller.networkManager.apiUrl : ""
    property string monitorDescription: "Monitor"
    property string routeDescription: "Route"
    property string muteDescription: "Mute"
    property string gainDescription: "Gain"

    readonly property bool muted: !!model && !!model.muted
    readonly property alias meter: meter
    // The monitor state to bring back when the own input is unmuted.
    property bool _monitorBeforeMute: false

    readonly property var _routeLabels: ["LR", "L", "R"]

    function toggleMute() {
        if (!model)
            return
        if (!model.muted) {
            if (local) {
                _monitorBeforeMute = !!model.monitor
                model.monitor = false
            }
            model.muted = true
        } else {
            model.muted = false
            if (local)
                model.monitor = _monitorBeforeMute
        }
    }

    function _handMeter() {
        if (model)
            model.volumeMeter = meter.instance
    }

    onModelChanged: _handMeter()
    Component.onCompleted: _handMeter()

    width: 60
    height: 140

    Column {
        id: left
        width: 30
        height: parent.height
        spacing: 5

        ProfilePicture {
            objectName: "trackPicture"
            width: 30
            height: 30
            radius: 4
            name: track.model ? track.model.name : ""
            imageSource: track.model ? UserPicture.address(track.apiUrl, track.model.id) : ""
        }

        Button {
            id: monitorButton
            objectName: "monitorButton"
            visible: track.local
            width: 30
            height: 30
            padding: 5
            checked: !!track.model && !!track.model.monitor && !track.muted
            enabled: !track.muted
            hoverEnabled: true
            Accessible.role: Accessible.CheckBox
            Accessible.name: track.monitorDescription
            Accessible.checked: checked
            Accessible.onPressAction: clicked()
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.timeout: 5000
            ToolTip.text: "When Monitoring is disabled, your audio is still sent to peers, but your audio isn't included in your local output mix."
            onClicked: {
                if (track.model)
                    track.model.monitor = !track.model.monitor
            }
            contentItem: Icon {
                imageSource: "qrc:/icons/headphones.svg"
                color: monitorButton.checked ? "black" : "#7E7985"
            }
            background: Rectangle {
                radius: 4
                color: monitorButton.checked ? "#04ECD5" : "transparent"
                border.width: 1
                border.color: monitorButton.checked ? "#04ECD5" : "#7E7985"
                opacity: monitorButton.enabled ? 1 : 0.4
            }
        }

        Button {
            id: routeButton
            objectName: "routeButton"
            visible: !track.local
            width: 30
            height: 30
            padding: 0
            hoverEnabled: true
            text: track.model ? track._routeLabels[((track.model.route % 3) + 3) % 3] : "LR"
            Accessible.role: Accessible.Button
            Accessible.name: track.routeDescription
            Accessible.onPressAction: clicked()
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.timeout: 5000
            ToolTip.text: "Route participant audio to left and right, left or right only."
            onClicked: {
                if (track.model)
                    track.model.route = (track.model.route + 1) % 3
            }
            contentItem: Text {
                text: routeButton.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: "white"
                font.family: "Roboto Mono"
                font.pixelSize: 11
            }
            background: Rectangle {
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: "#7E7985"
            }
        }

        Item { width: 1; height: left.height - 30 - 30 - 30 - 3 * left.spacing }

        Button {
            id: muteButton
            objectName: "muteButton"
            width: 30
            height: 30
            padding: 0
            hoverEnabled: true
            checked: track.muted
            text: String(track.trackNumber)
            Accessible.role: Accessible.CheckBox
            Accessible.name: track.muteDescription
            Accessible.checked: checked
            Accessible.onPressAction: clicked()
            ToolTip.visible: hovered
            ToolTip.delay: 1000
            ToolTip.timeout: 5000
            ToolTip.text: "When muted, your audio is neither sent to peers, nor included in your local output mix."
            onClicked: track.toggleMute()
            contentItem: Text {
                text: muteButton.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: muteButton.checked ? "#5C5861" : "white"
                font.family: "Roboto Mono"
                font.pixelSize: 12
            }
            background: Rectangle {
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: muteButton.checked ? "#5C5861" : "white"
            }
        }
    }

    VerticalMeter {
        id: meter
        objectName: "trackMeter"
        x: 34
        width: 8
        height: parent.height
    }

    Slider {
        id: gainSlider
        objectName: "gainSlider"
        x: 42
        width: 18
        height: parent.height
        orientation: Qt.Vertical
        from: 0
        to: 1.5
        stepSize: 0.01
        padding: 0
        value: track.model ? track.model.gain : 1
        hoverEnabled: true
        Accessible.name: track.gainDescription
        ToolTip.visible: hovered
        ToolTip.delay: 1000
        ToolTip.timeout: 5000
        ToolTip.text: track.gainDescription
        onMoved: {
            if (track.model)
                track.model.gain = value
        }
        background: Rectangle {
            x: (gainSlider.width - width) / 2
            width: 2
            height: gainSlider.availableHeight
            color: "#7E7985"
        }
        handle: Rectangle {
            x: (gainSlider.width - width) / 2
            y: gainSlider.visualPosition * (gainSlider.availableHeight - height)
            width: 18
            height: 8
            radius: 2
            color: gainSlider.pressed ? "#04ECD5" : "white"
        }
    }
}
