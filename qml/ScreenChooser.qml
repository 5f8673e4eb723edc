import QtQuick 2.12
import Tallowmere 2.0

// The screen chooser over the session page: one thumbnail per screen, the selected one framed in
// red, and "START SHARE" to share it.
FocusScope {
    id: chooser

    // The local video provider's screens (VideoScreen objects).
    property var screens: []
    property int selectedIndex: 0

    signal share(int index)

    onVisibleChanged: if (visible && selectedIndex < thumbnails.count) thumbnails.itemAt(selectedIndex).forceActiveFocus()

    // The shade only: the thumbnails over it keep their full colour.
    Rectangle {
        anchors.fill: parent
        color: "black"
        opacity: 0.5
        radius: 8
    }

    Row {
        id: row
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        width: chooser.width - 40
        height: chooser.height / 2
        spacing: 20

        Repeater {
            id: thumbnails
            model: chooser.screens

            Item {
                id: thumbnail
                objectName: "screen" + index
                height: row.height
                width: (row.width - row.spacing * (thumbnails.count - 1)) / Math.max(1, thumbnails.count)
                activeFocusOnTab: true

                Accessible.role: Accessible.Button
                Accessible.name: "Screen" + index
                Accessible.description: "Screen" + index
                Accessible.onPressAction: chooser.selectedIndex = index

                VideoScreenItem {
                    anchors.fill: parent
                    image: modelData ? modelData.screenshot : undefined
                }

                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -4
                    color: "transparent"
                    border.color: "red"
                    border.width: 2
                    visible: chooser.selectedIndex === index
                }

                MouseArea {
                    anchors.fill: parent
                    onClicked: chooser.selectedIndex = index
                }

                Keys.onSpacePressed: chooser.selectedIndex = index
            }
        }
    }

    RoundedButton {
        objectName: "startShareButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: row.bottom
        anchors.topMargin: 30
        text: "START SHARE"
        Accessible.description: "Start screen share"
        onClicked: chooser.share(chooser.selectedIndex)
    }
}
