import QtQuick 2.12
import QtQuick.Controls 2.12
import QtMultimedia 5.12
import "qrc:/js/UserPicture.js" as UserPicture

// One person's tile on the session page: picture and name, the person's video over them, and the
// toggles over both.
Item {
    id: tile

    property var sessionPage: null
    property var participant: null
    property int tileIndex: 0
    property bool local: false
    readonly property bool maximized: !!sessionPage && sessionPage.maximizedParticipant === tileIndex
    readonly property bool otherMaximized: !!sessionPage && sessionPage.maximizedParticipant >= 0 && !maximized
    property bool information: false
    property bool fill: true
    readonly property string personName: participant ? String(participant.name) : ""
    readonly property var provider: participant && participant.videoProvider ? participant.videoProvider : null
    // The own provider also runs while the screen is shared; the own tile shows only the camera.
    readonly property bool showsVideo: !!provider && (!local || (!!sessionPage && sessionPage.cameraOn))
    // The own tile carries toggles only over its camera picture, and only with someone to see it.
    readonly property bool overlayShown: !!sessionPage && sessionPage.showBars
                                         && (!local || (sessionPage.cameraOn && sessionPage.participantCount > 0))

    clip: true

    Column {
        anchors.centerIn: parent
        width: parent.width - 20
        spacing: 8

        ProfilePicture {
            objectName: "tilePicture"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(96, tile.width - 20, tile.height - 60)
            height: width
            padding: 10
            name: tile.personName
            imageSource: tile.participant && tile.sessionPage ? UserPicture.address(tile.sessionPage.apiUrl, tile.participant.id) : ""
        }

        Text {
            objectName: "tileName"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: tile.personName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "white"
            font.family: "Roboto"
            font.pixelSize: 16
        }

        Text {
            objectName: "sharingText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            visible: tile.local && !!tile.sessionPage && tile.sessionPage.screenOn
            text: "Your screen is currently being shared"
            color: "white"
            font.family: "Roboto"
            font.pixelSize: 14
            SequentialAnimation on opacity {
                running: parent.visible
                loops: Animation.Infinite
                NumberAnimation { from: 0.5; to: 1; duration: 1000 }
                NumberAnimation { from: 1; to: 0.5; duration: 1000 }
            }
        }
    }

    // Drawn over the picture and name only while frames flow: before the first frame and once the
    // provider stopped its surface (the peer stopped sending, the camera went off) the output
    // draws nothing and the picture and name show through. Without a source the provider has no
    // surface to keep, so a later session starts from an empty output, never from a stale frame.
    VideoOutput {
        id: video
        objectName: "tileVideo"
        anchors.fill: parent
        visible: tile.showsVideo
        source: tile.showsVideo ? tile.provider : null
        fillMode: tile.fill ? VideoOutput.PreserveAspectCrop : VideoOutput.PreserveAspectFit
        orientation: tile.local && tile.provider ? tile.provider.rotation : 0
    }

    Rectangle {
        objectName: "latencyBox"
        visible: tile.information && !tile.local
        x: 20
        y: 100
        width: latencyText.implicitWidth + 20
        height: 32
        radius: 4
        color: Qt.rgba(0, 0, 0, 0.5)

        Text {
            id: latencyText
            objectName: "latencyText"
            anchors.centerIn: parent
            text: "Latency - " + (tile.participant ? tile.participant.averageLatency : 0) + " ms"
            textFormat: Text.PlainText
            color: "white"
            font.family: "Roboto"
            font.pixelSize: 14
        }
    }

    Rectangle {
        objectName: "tileOverlay"
        visible: tile.overlayShown
        anchors.right: parent.right
        anchors.rightMargin: 20
        y: 100
        width: overlayRow.width + 8
        height: overlayRow.height + 8
        radius: 4
        color: Qt.rgba(0, 0, 0, 0.5)

        Row {
            id: overlayRow
            anchors.centerIn: parent
            spacing: 4

            TileToggle {
                objectName: "informationToggle"
                visible: !tile.local
                checked: tile.information
                imageSource: "qrc:/icons/info.svg"
                Accessible.name: "Information"
                onClicked: tile.information = !tile.information
            }

            TileToggle {
                objectName: "aspectToggle"
                checked: tile.fill
                enabled: !tile.otherMaximized
                imageSource: tile.fill ? "qrc:/icons/stretch.svg" : "qrc:/icons/fit.svg"
                Accessible.name: tile.fill ? "Stretch screen" : "Fit screen"
                onClicked: tile.fill = !tile.fill
            }

            TileToggle {
                objectName: "maximizeToggle"
                checked: tile.maximized
                enabled: !tile.otherMaximized
                imageSource: tile.maximized ? "qrc:/icons/minimize.svg" : "qrc:/icons/maximize.svg"
                Accessible.name: tile.maximized ? "Show every participant" : "Show " + (tile.local ? "yourself" : tile.personName) + " alone"
                onClicked: tile.sessionPage.maximizedParticipant = tile.maximized ? -1 : tile.tileIndex
            }
        }
    }

    component TileToggle: Button {
        id: toggle
        property string imageSource
        width: 32
        height: 32
        padding: 6
        hoverEnabled: true
        Accessible.role: Accessible.CheckBox
        Accessible.checked: checked
        Accessible.onPressAction: toggle.clicked()
        contentItem: Icon {
            imageSource: toggle.imageSource
            color: toggle.checked ? "white" : "#7E7985"
        }
        background: Rectangle {
            radius: 4
            color: toggle.hovered ? Qt.rgba(1, 1, 1, 0.15) : "transparent"
            opacity: toggle.enabled ? 1 : 0.4
        }
    }
}
