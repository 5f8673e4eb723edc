import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Window 2.12
import QtMultimedia 5.12
import Tallowmere 3.0
import "qrc:/js/ComponentFactory.js" as ComponentFactory

// The recordings page: the takes in the recordings folder, a waveform preview with playback of
// the selected one, and deleting after a confirmation. The selection and the playback belong to a
// file, not to a row: when the listing is rebuilt they follow the file by its path, and they end
// when the file is gone.
Rectangle {
    id: page

    readonly property var fileManager: controller.fileManager
    readonly property var provider: fileManager ? fileManager.provider : null
    readonly property var entries: provider ? provider.entries : []
    property string selectedPath: ""
    readonly property bool playing: player.playbackState === Audio.PlayingState
    readonly property alias list: list
    readonly property alias player: player
    readonly property alias previewFile: previewFile
    readonly property alias rowMenu: rowMenu
    property var deleteDialog: null
    property var messageDialog: null

    function indexOfPath(path) {
        for (var i = 0; i < entries.length; ++i) {
            if (entries[i].path === path)
                return i
        }
        return -1
    }

    function select(index) {
        var entry = entries[index]
        if (!entry)
            return
        list.currentIndex = index
        if (selectedPath === entry.path)
            return
        player.stop()
        selectedPath = entry.path
        if (entry.isFile) {
            // A bounded picture of the take: a long take is never read whole into memory.
            previewFile.loadPreview(entry.path, 4000)
            player.source = entry.url
        } else {
            player.source = ""
        }
    }

    function clearSelection() {
        player.stop()
        player.source = ""
        selectedPath = ""
        list.currentIndex = -1
    }

    function togglePlayback(index) {
        var entry = entries[index]
        if (!entry || !entry.isFile)
            return
        var wasPlaying = playing && selectedPath === entry.path
        select(index)
        if (wasPlaying)
            player.stop()
        else
            player.play()
    }

    function confirmDelete(entry) {
        // The path is taken now: whatever the list does while the question is open, the answer
        // concerns this file.
        var path = entry.path
        var host = page.Window.window ? page.Window.window.contentItem : page
        var dialog = ComponentFactory.create(host, "qrc:/qml/DialogConfirmation.qml")
        if (!dialog)
            return
        dialog.title = "Delete Recording"
        dialog.subtitle = "Are you sure you want to delete the selected recording?"
        dialog.confirmButtonColor = "red"
        dialog.accepted.connect(function() {
            if (path === page.selectedPath)
                page.clearSelection()
            page.provider.removeFile(path)
        })
        dialog.Component.destruction.connect(function() {
            if (page.deleteDialog === dialog)
                page.deleteDialog = null
        })
        deleteDialog = dialog
        dialog.visible = true
    }

    function showError(text) {
        var host = page.Window.window ? page.Window.window.contentItem : page
        var dialog = ComponentFactory.create(host, "qrc:/qml/DialogMessage.qml")
        if (!dialog)
            return
        dialog.title = "Delete Recording"
        dialog.subtitle = text
        dialog.destroyOnClose = true
        messageDialog = dialog
        dialog.visible = true
    }

    color: "white"
    clip: true

    onActiveFocusChanged: {
        if (activeFocus && list.currentItem)
            list.currentItem.forceActiveFocus()
    }
    Component.onCompleted: {
        if (entries.length > 0)
            select(0)
    }

    Connections {
        target: page.provider
        function onRemoveFailed(filePath, reason) {
            page.showError("\"" + filePath.substring(filePath.lastIndexOf("/") + 1)
                           + "\" could not be deleted: " + reason)
        }
    }

    Connections {
        target: controller.sessionManager
        function onInvitationReceived() {
            page.fileManager.hideViewController()
            rowMenu.close()
        }
    }

    Text {
        objectName: "providerName"
        x: 20
        y: 20
        text: page.provider ? page.provider.name : ""
        font.family: "Roboto"
        font.styleName: "Medium"
        font.bold: true
        font.pixelSize: 24
        color: "#72777B"
    }

    Text {
        objectName: "count"
        anchors.right: parent.right
        anchors.rightMargin: 40
        y: 24
        text: page.entries.length === 0 ? "No recordings available"
                                        : page.entries.length + (page.entries.length === 1 ? " file" : " files")
        font.family: "Roboto"
        font.bold: true
        font.pixelSize: 20
        color: "#72777B"
    }

    AudioFile {
        id: previewFile
        sampleRate: controller.audioManager ? controller.audioManager.sampleRate : 48000
    }

    Audio {
        id: player
        autoPlay: false
        autoLoad: true
        notifyInterval: 30
    }

    Item {
        id: strip
        objectName: "previewStrip"
        y: 70
        width: page.width
        height: 80
        visible: list.currentIndex >= 0 && !!page.entries[list.currentIndex] && page.entries[list.currentIndex].isFile

        Rectangle { width: parent.width; height: 1; color: "#33000000" }
        Rectangle { width: parent.width; height: 1; anchors.bottom: parent.bottom; color: "#33000000" }

        WaveformView {
            objectName: "waveform"
            anchors.fill: parent
            clip: true
            file: previewFile
            color: "#55000000"
            showCenterLine: true
        }

        Rectangle {
            objectName: "playhead"
            width: 2
            height: parent.height
            color: "black"
            visible: page.playing
            x: player.duration > 0 ? player.position / player.duration * strip.width : 0
        }

        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (player.duration > 0)
                    player.seek(mouse.x * player.duration / strip.width)
                if (!page.playing)
                    player.play()
            }
        }
    }

    ListView {
        id: list
        objectName: "recordingsList"
        anchors.fill: parent
        anchors.topMargin: 150
        anchors.bottomMargin: unsavedBar.visible ? unsavedBar.height : 0
        model: page.entries
        currentIndex: -1
        // Whether the listing before this one was empty; a page built on an empty folder selects
        // the first take that arrives, as one built on a full folder selects its first.
        property bool listedNothing: true
        // Runs after the view has reset its current row for the new listing.
        onModelChanged: {
            var index = page.selectedPath !== "" ? page.indexOfPath(page.selectedPath) : -1
            if (index >= 0)
                currentIndex = index
            else if (page.selectedPath !== "")
                page.clearSelection() // the selected file is gone: nothing may go on playing it
            else if (listedNothing && page.entries.length > 0)
                page.select(0)
            else
                currentIndex = -1
            listedNothing = page.entries.length === 0
        }
        clip: true
        spacing: -1
        keyNavigationEnabled: true
        Accessible.role: Accessible.List
        Accessible.name: "Recordings List"

        ScrollBar.vertical: ScrollBar {
            width: 8
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            contentItem: Rectangle { implicitWidth: 8; radius: 4; color: "#D8D8D8" }
        }

        delegate: Rectangle {
            id: row
            objectName: "row" + index
            readonly property var entry: modelData
            readonly property bool selected: ListView.isCurrentItem
            readonly property bool playingHere: selected && page.playing
            width: list.width
            height: 80
            z: selected ? 1 : 0
            color: rowMouse.containsMouse ? "white" : "#FCFCFD"
            border.width: 1
            border.color: selected ? "#B1B3B5" : "#EEEEEF"
            activeFocusOnTab: true

            Accessible.role: Accessible.ListItem
            Accessible.name: entry.name
            Accessible.onPressAction: page.togglePlayback(index)

            MouseArea {
                id: rowMouse
                anchors.fill: parent
                hoverEnabled: true
                onClicked: {
                    page.select(index)
                    row.forceActiveFocus()
                }
            }

            IconButton {
                id: playButton
                objectName: "playButton"
                visible: row.entry.isFile
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                padding: 6
                imageSource: row.playingHere ? "qrc:/icons/pause.svg" : "qrc:/icons/play.svg"
                imageSourceSize: Qt.size(48, 48)
                Accessible.name: row.playingHere ? "Stop" : "Play"
                onClicked: page.togglePlayback(index)
            }

            Text {
                x: 76
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(350, parent.width - 76 - 220)
                text: row.entry.name
                font.family: "Roboto"
                font.styleName: "Regular"
                font.pixelSize: 16
                color: rowMouse.pressed ? "black" : "#72777B"
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
            }

            Text {
                objectName: "size"
                visible: row.entry.isFile
                anchors.right: menuButton.left
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignRight
                text: Math.floor(row.entry.fileSize / 1000) + " Kb"
                font.family: "Roboto Mono"
                font.pixelSize: 14
                color: "#72777B"
            }

            IconButton {
                id: menuButton
                objectName: "menuButton"
                visible: row.entry.isFile
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                padding: 0
                imageSource: "qrc:/icons/more.svg"
                Accessible.name: "More"
                onClicked: {
                    // The menu acts on this row, and its delete question speaks of "the selected
                    // recording": the row becomes the selected one first.
                    page.select(index)
                    // The menu stays the page's: a row may be rebuilt while it is open.
                    var below = menuButton.mapToItem(page, 0, menuButton.height)
                    rowMenu.entry = row.entry
                    rowMenu.x = below.x + menuButton.width - rowMenu.width
                    rowMenu.y = below.y
                    rowMenu.open()
                }
            }
        }
    }

    Menu {
        id: rowMenu
        objectName: "rowMenu"
        property var entry: null
        font.family: "Roboto"
        font.styleName: "Regular"

        MenuItem {
            objectName: "revealItem"
            text: "Open containing folder"
            icon.source: "qrc:/icons/more-folder.svg"
            onTriggered: page.fileManager.openContainingFolder()
        }
        MenuItem {
            objectName: "deleteItem"
            text: "Delete"
            icon.source: "qrc:/icons/more-delete.svg"
            onTriggered: {
                if (rowMenu.entry)
                    page.confirmDelete(rowMenu.entry)
            }
        }
    }

    // A take whose files miss part of their audio: the rest waits in memory (the list shows what
    // is on disk so far).
    RecordingBar {
        id: unsavedBar
        objectName: "unsavedBar"
        recordingManager: controller.recordingManager
        light: true
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
