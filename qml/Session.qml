import QtQuick 2.12
import QtQuick.Controls 2.12
import Tallowmere 2.0
import "qrc:/js/ComponentFactory.js" as ComponentFactory
import "qrc:/js/UserPicture.js" as UserPicture

// The session page: one tile per person, the bars with leave, video, invite and record, the mixer
// and the recording panel. It is made once and serves every session.
FocusScope {
    id: page

    // The objects the page follows; a test may hand in stand-ins.
    property var app: controller
    property var sessionManager: controller.sessionManager
    property var recordingManager: controller.recordingManager
    property var settingsManager: controller.settingsManager
    property var contactManager: controller.contactManager
    property var audioPlayer: controller.kernel ? controller.kernel.audioPlayer : null
    property string apiUrl: controller.networkManager.apiUrl
    property string contactsDialogUrl: "qrc:/qml/DialogContacts.qml"
    property string settingsDialogUrl: "qrc:/qml/DialogSessionSettings.qml"
    readonly property string callingSound: "qrc:/sounds/calling-sound.wav"

    property bool showBars: true
    property bool showScreenChooser: false
    property alias selectedScreenIndex: screenChooser.selectedIndex
    readonly property var self: sessionManager ? sessionManager.self : null
    readonly property var availableScreens: self && self.videoProvider && self.videoProvider.screens
                                            ? self.videoProvider.screens : []
    // -1: every tile; 0: the own tile alone; n: the participant at index n - 1 alone.
    property int maximizedParticipant: -1

    readonly property var participants: sessionManager && sessionManager.participantsModel
                                        ? sessionManager.participantsModel : []
    readonly property int participantCount: participants.length
    readonly property bool active: !!sessionManager && !!sessionManager.activeSession
    readonly property bool cameraOn: !!sessionManager && sessionManager.videoEnabled && sessionManager.videoSource === 0
    readonly property bool screenOn: !!sessionManager && sessionManager.videoEnabled && sessionManager.videoSource === 1
    readonly property bool recording: !!recordingManager && !!recordingManager.recording
    readonly property bool callingSoundPlaying: _callingSoundOn
    property bool _callingSoundOn: false
    property var _picker: null
    property var _settingsDialog: null

    readonly property alias hideTimer: hideTimer
    readonly property alias mixerPanel: mixerPanel
    readonly property alias recordingPanel: recordingPanel
    readonly property alias inviteButton: inviteButton

    function titleText() {
        if (!sessionManager)
            return ""
        if (sessionManager.calling)
            return "Calling..."
        if (!sessionManager.activeSession)
            return ""
        var record = sessionManager.session || {}
        var title = record["session_title"]
        return (title === undefined || title === null ? "" : String(title)) + " (" + sessionManager.elapsed + ")"
    }

    function pointerMoved() {
        showBars = true
        hideTimer.restart()
    }

    // The calling sound belongs to this page and sounds exactly while this client calls.
    function updateCallingSound() {
        var wanted = !!sessionManager && !!sessionManager.calling && !!sessionManager.activeSession
        if (wanted === _callingSoundOn || !audioPlayer)
            return
        _callingSoundOn = wanted
        if (wanted)
            audioPlayer.play(callingSound, settingsManager ? settingsManager.notificationsVolume : 1, 0, page)
        else
            audioPlayer.stop(callingSound, page)
    }

    function toggleCamera() {
        if (cameraOn) {
            sessionManager.videoStop()
            return
        }
        sessionManager.videoStop()
        sessionManager.videoSource = 0
        sessionManager.videoStart()
    }

    function shareScreen(index) {
        sessionManager.videoStop()
        sessionManager.videoSource = 1
        if (self && self.videoProvider)
            self.videoProvider.screenIndex = index
        sessionManager.videoStart()
        showScreenChooser = false
    }

    function toggleScreen() {
        if (screenOn) {
            sessionManager.videoStop()
        } else if (availableScreens.length === 1) {
            shareScreen(0)
        } else if (availableScreens.length > 1) {
            showScreenChooser = !showScreenChooser
        }
    }

    // Dialogs sit on the main view, centred in the window.
    function dialogHost() {
        var host = page
        while (host.parent)
            host = host.parent
        return host
    }

    function openSettings() {
        var dialog = ComponentFactory.create(dialogHost(), settingsDialogUrl)
        if (!dialog)
            return null
        dialog.visible = true
        _settingsDialog = dialog
        return dialog
    }

    function openInvitePicker() {
        if (participantCount !== 1)
            return null
        var dialog = ComponentFactory.create(dialogHost(), contactsDialogUrl)
        if (!dialog)
            return null
        dialog.title = "Invite a friend to session"
        dialog.buttonOk = "INVITE"
        dialog.model = contactManager ? contactManager.contactsWithoutSessionParticipants : null
        dialog.accepted.connect(function() { page.confirmInvitation(dialog.selectedContact) })
        dialog.visible = true
        _picker = dialog
        return dialog
    }

    // Someone may have joined while the picker was open: the limit of three people holds at the
    // moment of inviting, not only when the picker opened.
    function confirmInvitation(contact) {
        if (!contact || participantCount !== 1 || !active)
            return false
        sessionManager.inviteContactToSession(contact)
        return true
    }

    onActiveFocusChanged: {
        if (activeFocus)
            leaveButton.forceActiveFocus()
    }

    Component.onDestruction: {
        if (_callingSoundOn && audioPlayer)
            audioPlayer.stop(callingSound, page)
    }

    Connections {
        target: page.sessionManager
        ignoreUnknownSignals: true
        function onCallingChanged() { page.updateCallingSound() }
        function onActiveSessionChanged() { page.updateCallingSound() }
        function onParticipantsModelChanged() { page.maximizedParticipant = -1 }
        function onSessionStarted() {
            page.showScreenChooser = false
            page.selectedScreenIndex = 0
        }
    }

    Timer {
        id: hideTimer
        interval: 5000
        repeat: true
        running: page.active
        onTriggered: {
            if (page.participantCount > 0 && page.settingsManager && page.settingsManager.autoHide
                    && !(page.app && page.app.accessibilityEnabled))
                page.showBars = false
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#424242"
    }

    // Movement anywhere over the page shows the bars; it takes no event from the controls. The
    // window repeats hover events while the scene changes, so only a new position counts.
    HoverHandler {
        id: hover
        property point last: Qt.point(-1, -1)
        onPointChanged: {
            var position = point.scenePosition
            if (position.x === last.x && position.y === last.y)
                return
            last = position
            page.pointerMoved()
        }
    }

    Row {
        id: tiles
        objectName: "tiles"
        anchors.fill: parent
        readonly property int shown: page.maximizedParticipant >= 0 ? 1 : 1 + page.participantCount
        readonly property real tileWidth: width / Math.max(1, shown)

        SessionTile {
            objectName: "tile0"
            width: tiles.tileWidth
            height: tiles.height
            visible: page.maximizedParticipant < 0 || page.maximizedParticipant === 0
            tileIndex: 0
            sessionPage: page
            participant: page.self
            local: true
        }

        Repeater {
            model: page.participants
            SessionTile {
                objectName: "tile" + (index + 1)
                width: tiles.tileWidth
                height: tiles.height
                visible: page.maximizedParticipant < 0 || page.maximizedParticipant === index + 1
                tileIndex: index + 1
                sessionPage: page
                participant: modelData
            }
        }
    }

    Rectangle {
        id: topBar
        objectName: "topBar"
        width: parent.width
        height: 80
        y: page.showBars ? 0 : -height
        color: Qt.rgba(0, 0, 0, 0.75)
        Behavior on y { NumberAnimation { duration: 200 } }

        SessionBarButton {
            objectName: "settingsButton"
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            imageSource: "qrc:/icons/settings.svg"
            Accessible.name: "Settings"
            onClicked: page.openSettings()
        }

        Text {
            objectName: "sessionTitle"
            anchors.centerIn: parent
            width: parent.width - 240
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: page.titleText()
            textFormat: Text.PlainText
            font.family: "Roboto"
            font.pixelSize: 16
            font.capitalization: Font.Capitalize
            color: "white"
        }

        SessionBarButton {
            objectName: "fullscreenButton"
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            imageSource: page.app && page.app.isFullscreen ? "qrc:/icons/minimize.svg" : "qrc:/icons/maximize.svg"
            Accessible.name: page.app && page.app.isFullscreen ? "Exit fullscreen" : "Enter fullscreen"
            onClicked: {
                if (page.app.isFullscreen)
                    page.app.exitFullscreen()
                else
                    page.app.enterFullscreen()
            }
        }
    }

    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        width: parent.width
        height: 80
        y: page.showBars ? parent.height - height : parent.height
        color: Qt.rgba(0, 0, 0, 0.75)
        Behavior on y { NumberAnimation { duration: 200 } }

        SessionBarButton {
            id: mixerButton
            objectName: "mixerButton"
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            checkable: true
            imageSource: "qrc:/icons/mixer.svg"
            Accessible.name: checked ? "Closes the mixer" : "Opens the mixer"
            toolTip: "Opens the mixer"
            onToggled: {
                if (checked)
                    mixerPanel.forceActiveFocus()
            }
        }

        Row {
            anchors.centerIn: parent
            spacing: 12

            SessionBarButton {
                id: leaveButton
                objectName: "leaveButton"
                imageSource: "qrc:/icons/end-call.svg"
                iconColor: "#FF2C3E"
                frameColor: "#FF2C3E"
                Accessible.name: "Leave Session"
                toolTip: "Terminate session"
                onClicked: page.sessionManager.leaveSession()
            }

            SessionBarButton {
                objectName: "cameraButton"
                imageSource: "qrc:/icons/camera-on.svg"
                checked: page.cameraOn
                Accessible.name: "Toggle camera"
                toolTip: "Toggle Camera On/Off"
                onClicked: page.toggleCamera()
            }

            SessionBarButton {
                objectName: "screenButton"
                imageSource: "qrc:/icons/screen-share.svg"
                // Not offered where no screen can be shared (e.g. Wayland): the list is empty.
                visible: page.screenOn || page.availableScreens.length > 0
                checked: page.screenOn
                Accessible.name: "Toggle screen share"
                toolTip: "Toggle screen share on/off"
                onClicked: page.toggleScreen()
            }

            SessionBarButton {
                id: inviteButton
                objectName: "inviteButton"
                imageSource: "qrc:/icons/add-user.svg"
                enabled: page.participantCount === 1
                Accessible.name: "Invite a friend to session"
                toolTip: "Invite a contact to the session"
                onClicked: page.openInvitePicker()
            }
        }

        SessionBarButton {
            id: recordButton
            objectName: "recordButton"
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            imageSource: "qrc:/icons/record.svg"
            enabled: page.participantCount > 0
            checked: page.recording
            checkedColor: "#FF494C"
            Accessible.name: "Toggle session recording"
            toolTip: "Toggle session recording"
            onClicked: page.recordingManager.recording = !page.recording

            SequentialAnimation on checkedColor {
                running: recordButton.checked
                loops: Animation.Infinite
                alwaysRunToEnd: false
                ColorAnimation { to: Qt.darker("#FF494C", 1.6); duration: 750 }
                ColorAnimation { to: "#FF494C"; duration: 750 }
            }
        }
    }

    Rectangle {
        id: mixerPanel
        objectName: "mixerPanel"
        readonly property int strips: 1 + page.participantCount
        x: 15
        y: bottomBar.y - height - 15
        width: 20 + 60 * strips + 20 * (strips - 1)
        height: 140 + 40
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.5)
        opacity: mixerButton.checked ? 1 : 0
        visible: opacity > 0
        enabled: mixerButton.checked
        activeFocusOnTab: true
        Behavior on opacity { NumberAnimation { duration: 100 } }

        Row {
            x: 10
            y: 20
            spacing: 20

            MixerTrack {
                objectName: "track1"
                trackNumber: 1
                local: true
                model: page.self
                apiUrl: page.apiUrl
                routeDescription: "Route"
                monitorDescription: "Monitor"
                muteDescription: "Mute"
                gainDescription: "Gain"
            }

            Repeater {
                model: page.participants
                MixerTrack {
                    objectName: "track" + (index + 2)
                    trackNumber: index + 2
                    model: modelData
                    apiUrl: page.apiUrl
                    readonly property string personName: modelData ? modelData.name : ""
                    monitorDescription: "Mute " + personName + " input from output mix"
                    muteDescription: "Mute " + personName + " input"
                    gainDescription: "Adjust " + personName + " gain"
                    routeDescription: "Route"
                }
            }
        }
    }

    Rectangle {
        id: recordingPanel
        objectName: "recordingPanel"
        anchors.right: parent.right
        anchors.rightMargin: 15
        y: bottomBar.y - height - 15
        width: 170
        height: 110
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.5)
        border.color: "white"
        border.width: 1
        opacity: recordButton.checked ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 100 } }

        Counter {
            objectName: "recordingCounter"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            text: page.recordingManager ? page.recordingManager.elapsed : ""
        }

        SignalAnalyserItem {
            id: scope
            objectName: "scope"
            x: 10
            y: 45
            width: parent.width - 20
            height: parent.height - 55
            color: "white"
            Component.onCompleted: {
                if (page.recordingManager)
                    page.recordingManager.analyser = scope
            }
        }
    }

    // A take that the disk did not take whole; stays in view while the bars are hidden.
    RecordingBar {
        objectName: "recordingBar"
        recordingManager: page.recordingManager
        anchors.right: parent.right
        anchors.rightMargin: 15
        width: 420
        y: (recordingPanel.visible ? recordingPanel.y : bottomBar.y) - height - 15
    }

    ScreenChooser {
        id: screenChooser
        objectName: "screenChooser"
        anchors.fill: parent
        visible: page.showScreenChooser
        screens: page.availableScreens
        onShare: page.shareScreen(index)

        // Clicks do not reach the page below.
        MouseArea { anchors.fill: parent; z: -1 }
    }
}
