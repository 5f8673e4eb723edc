import QtQuick 2.12
import QtTest 1.12
import QtMultimedia 5.12
import "qrc:/qml"

// The session page against stand-ins for the managers: tiles, bars, mixer strips, invite,
// recording and the calling sound.
Item {
    id: root
    width: 1000
    height: 640

    Component {
        id: participantComponent
        QtObject {
            property string id
            property string name
            property real gain: 1
            property bool muted: false
            property bool monitor: false
            property int route: 0
            property int averageLatency: 12
            property var volumeMeter: null
            property var videoProvider: null
        }
    }

    // What a video output needs of its source: the surface it hands over, and the turn.
    Component {
        id: providerComponent
        QtObject {
            property var videoSurface: null
            property int rotation: 0
        }
    }

    Component {
        id: sessionManagerComponent
        QtObject {
            property bool activeSession: true
            property bool calling: false
            property string elapsed: "00:01:02"
            property var session: ({ "session_title": "friday jam" })
            property var self: null
            property var participantsModel: []
            property bool videoEnabled: false
            property int videoSource: 0
            property var invited: []
            property int leaves: 0
            signal sessionStarted()
            function leaveSession() { leaves += 1 }
            function videoStart() { videoEnabled = true }
            function videoStop() { videoEnabled = false }
            function inviteContactToSession(contact) { invited.push(contact) }
        }
    }

    Component {
        id: playerComponent
        QtObject {
            property var calls: []
            function play(name, volume, repetitions, owner) { calls.push(["play", name, repetitions, owner]) }
            function stop(name, owner) { calls.push(["stop", name, owner]) }
        }
    }

    Component {
        id: appComponent
        QtObject {
            property bool isFullscreen: false
            property bool accessibilityEnabled: false
            property var settingsManager: QtObject {
                property bool autoHide: true
                property real notificationsVolume: 0.5
            }
            function enterFullscreen() { isFullscreen = true }
            function exitFullscreen() { isFullscreen = false }
        }
    }

    Component {
        id: recorderComponent
        QtObject {
            property bool recording: false
            property string elapsed: "00:00:03"
            property var analyser: null
            property bool savePending: false
            property string saveMessage: ""
            property int retries: 0
            function retrySave() { retries += 1; return false }
        }
    }

    Component {
        id: pageComponent
        Session {
            width: root.width
            height: root.height
            apiUrl: "http://127.0.0.1:9/api"
            contactsDialogUrl: Qt.resolvedUrl("PickerStub.qml")
        }
    }

    TestCase {
        id: test
        name: "Session"
        when: windowShown

        property var page: null
        property var sessions: null
        property var player: null
        property var app: null
        property var recorder: null

        function person(id, name) {
            return participantComponent.createObject(test, { id: id, name: name })
        }

        function makePage(remoteCount) {
            sessions = sessionManagerComponent.createObject(test)
            sessions.self = person("me", "Ann Lee")
            var list = []
            for (var i = 0; i < remoteCount; ++i)
                list.push(person("p" + i, ["Bob", "Cy", "Di"][i]))
            sessions.participantsModel = list
            player = playerComponent.createObject(test)
            app = appComponent.createObject(test)
            recorder = recorderComponent.createObject(test)
            page = createTemporaryObject(pageComponent, root, {
                sessionManager: sessions, audioPlayer: player, app: app,
                settingsManager: app.settingsManager, recordingManager: recorder, contactManager: null })
            verify(page)
            waitForRendering(page)
            return page
        }

        function addParticipant(id, name) {
            var list = sessions.participantsModel.slice()
            var p = person(id, name)
            list.push(p)
            sessions.participantsModel = list
            return p
        }

        function photograph(name) {
            mouseMove(root, 1, 1)
            wait(300)
            var image = grabImage(root)
            image.save(screenshotFolder + "/" + name + ".png")
        }

        function test_screenshots() {
            makePage(1)
            recorder.recording = true
            findChild(page, "mixerButton").toggle()
            tryCompare(page.mixerPanel, "opacity", 1)
            tryCompare(page.recordingPanel, "opacity", 1)
            photograph("session-two-people")
            var third = addParticipant("p9", "Carla Diaz")
            third.muted = true
            third.route = 1
            mouseClick(findChild(findChild(page, "tile1"), "informationToggle"))
            photograph("session-three-people")
        }

        // The settings button opens the session's settings: the audio panel without its device
        // tests and the video panel without its preview, both the settings page's own panels.
        function test_settingsDialog() {
            makePage(1)
            mouseClick(findChild(page, "settingsButton"))
            var dialog = page._settingsDialog
            verify(dialog)
            tryCompare(dialog, "opened", true)
            compare(findChild(page, "settingsButton").Accessible.name, "Settings")
            compare([dialog.width, dialog.height], [640, 480])
            compare(dialog.title, "Audio Settings")
            compare(findChild(dialog.contentItem, "videoHeading").text, "Video Settings")
            var audio = dialog.audioPanel
            verify(audio.inputDevice.visible && audio.outputChannel.visible)
            verify(!audio.testInputButton.visible)
            verify(!audio.testOutputButton.visible)
            var video = dialog.videoPanel
            verify(!video.hasPreview)
            verify(findChild(video, "cameraBox").visible)
            verify(!findChild(video, "preview").visible)
            mouseMove(root, 1, 1)
            wait(300)
            grabImage(root).save(screenshotFolder + "/session-settings.png")

            var destroyed = false
            dialog.Component.destruction.connect(function() { destroyed = true })
            mouseClick(findChild(dialog.contentItem, "settingsOkButton"))
            tryVerify(function() { return destroyed })
        }

        function test_inviteOnlyWithOneRemote_data() {
            return [ { tag: "alone", remotes: 0, enabled: false },
                     { tag: "one peer", remotes: 1, enabled: true },
                     { tag: "two peers", remotes: 2, enabled: false } ]
        }

        function test_inviteOnlyWithOneRemote(data) {
            makePage(data.remotes)
            compare(findChild(page, "inviteButton").enabled, data.enabled)
        }

        // The picker opens with one peer present; what counts is the number when the user
        // confirms, so a session never grows past three people.
        function test_inviteConfirmChecksLimit_data() {
            return [ { tag: "still one peer", joinMeanwhile: false, invites: 1 },
                     { tag: "a peer joined meanwhile", joinMeanwhile: true, invites: 0 } ]
        }

        function test_inviteConfirmChecksLimit(data) {
            makePage(1)
            mouseClick(findChild(page, "inviteButton"))
            var picker = page._picker
            verify(picker)
            compare(picker.title, "Invite a friend to session")
            compare(picker.buttonOk, "INVITE")
            if (data.joinMeanwhile)
                addParticipant("p9", "Eve")
            picker.selectedContact = { "user": { "id": "c1", "name": "Cy" } }
            picker.accept()
            compare(sessions.invited.length, data.invites)
            picker.destroy()
        }

        // A strip made anew when someone joins shows the peer's real state and writes nothing.
        function test_stripsKeepParticipantState() {
            makePage(1)
            var bob = sessions.participantsModel[0]
            bob.muted = true
            bob.gain = 0.4
            bob.route = 2
            addParticipant("p9", "Eve")
            waitForRendering(page)
            var track = findChild(page, "track2")
            verify(track)
            compare(track.model, bob)
            verify(findChild(track, "muteButton").checked)
            fuzzyCompare(findChild(track, "gainSlider").value, 0.4, 0.001)
            compare(findChild(track, "routeButton").text, "R")
            compare(bob.muted, true)
            fuzzyCompare(bob.gain, 0.4, 0.001)
            compare(bob.volumeMeter, track.meter.instance)
            verify(!findChild(findChild(page, "track3"), "muteButton").checked)
        }

        function test_routeCycles() {
            makePage(1)
            findChild(page, "mixerButton").toggle()
            tryCompare(page.mixerPanel, "opacity", 1)
            var button = findChild(findChild(page, "track2"), "routeButton")
            var seen = [button.text]
            for (var i = 0; i < 3; ++i) {
                mouseClick(button)
                seen.push(button.text)
            }
            compare(seen, ["LR", "L", "R", "LR"])
            compare(sessions.participantsModel[0].route, 0)
        }

        function test_muteSelfSuspendsMonitor() {
            makePage(1)
            findChild(page, "mixerButton").toggle()
            tryCompare(page.mixerPanel, "opacity", 1)
            var track = findChild(page, "track1")
            var monitor = findChild(track, "monitorButton")
            mouseClick(monitor)
            verify(sessions.self.monitor)
            mouseClick(findChild(track, "muteButton"))
            verify(sessions.self.muted)
            verify(!sessions.self.monitor)
            verify(!monitor.checked)
            verify(!monitor.enabled)
            mouseClick(findChild(track, "muteButton"))
            verify(!sessions.self.muted)
            verify(sessions.self.monitor)
            verify(monitor.enabled)
        }

        function test_gainSliderWritesGain() {
            makePage(1)
            findChild(page, "mixerButton").toggle()
            tryCompare(page.mixerPanel, "opacity", 1)
            var slider = findChild(findChild(page, "track2"), "gainSlider")
            mouseDrag(slider, slider.width / 2, slider.height / 3, 0, slider.height)
            fuzzyCompare(sessions.participantsModel[0].gain, 0, 0.001)
            compare(findChild(findChild(page, "track2"), "muteButton").text, "2")
        }

        // The calling sound sounds only while this client calls in its own active session, and
        // it is the page's own.
        function test_callingSound_data() {
            return [ { tag: "own session", active: true, plays: true },
                     { tag: "no session here", active: false, plays: false } ]
        }

        function test_callingSound(data) {
            makePage(0)
            sessions.activeSession = data.active
            sessions.calling = true
            compare(page.callingSoundPlaying, data.plays)
            compare(player.calls.length, data.plays ? 1 : 0)
            if (data.plays) {
                compare(player.calls[0], ["play", "qrc:/sounds/calling-sound.wav", 0, page])
                compare(findChild(page, "sessionTitle").text, "Calling...")
            }
            sessions.calling = false
            compare(page.callingSoundPlaying, false)
            if (data.plays)
                compare(player.calls[1], ["stop", "qrc:/sounds/calling-sound.wav", page])
        }

        function test_title() {
            makePage(1)
            var title = findChild(page, "sessionTitle")
            compare(title.text, "friday jam (00:01:02)")
            compare(title.font.capitalization, Font.Capitalize)
            sessions.activeSession = false
            compare(title.text, "")
        }

        function test_barsHide_data() {
            return [ { tag: "alone", remotes: 0, autoHide: true, reader: false, hidden: false },
                     { tag: "with a peer", remotes: 1, autoHide: true, reader: false, hidden: true },
                     { tag: "auto-hide off", remotes: 1, autoHide: false, reader: false, hidden: false },
                     { tag: "screen reader", remotes: 1, autoHide: true, reader: true, hidden: false } ]
        }

        function test_barsHide(data) {
            makePage(data.remotes)
            app.settingsManager.autoHide = data.autoHide
            app.accessibilityEnabled = data.reader
            compare(page.hideTimer.interval, 5000)
            page.hideTimer.interval = 100
            page.hideTimer.restart()
            wait(400)
            compare(page.showBars, !data.hidden)
            var bottom = findChild(page, "bottomBar")
            if (data.hidden) {
                tryCompare(bottom, "y", page.height)
                page.hideTimer.interval = 5000
                mouseMove(page, page.width / 2, page.height / 2)
                mouseMove(page, page.width / 2 + 10, page.height / 2 + 5)
                verify(page.showBars)
                tryCompare(bottom, "y", page.height - 80)
            }
        }

        function test_maximizeAndReset() {
            makePage(2)
            var tile2 = findChild(page, "tile2")
            mouseClick(findChild(tile2, "maximizeToggle"))
            compare(page.maximizedParticipant, 2)
            verify(!findChild(page, "tile0").visible)
            verify(!findChild(page, "tile1").visible)
            compare(tile2.width, page.width)
            verify(!findChild(findChild(page, "tile1"), "maximizeToggle").enabled)
            addParticipant("p9", "Eve")
            compare(page.maximizedParticipant, -1)
        }

        // Each tile's video output takes its person's provider; the own tile takes it only while
        // the camera is on (a shared screen is not shown back to the one sharing it), and gives
        // it back when the camera goes off.
        function test_videoOutputs() {
            makePage(1)
            var own = providerComponent.createObject(test, { rotation: 90 })
            var remote = providerComponent.createObject(test)
            sessions.self.videoProvider = own
            sessions.participantsModel[0].videoProvider = remote
            var ownVideo = findChild(findChild(page, "tile0"), "tileVideo")
            var remoteVideo = findChild(findChild(page, "tile1"), "tileVideo")
            verify(ownVideo)
            verify(remoteVideo)
            tryVerify(function() { return !!remote.videoSurface })
            compare(own.videoSurface, null)
            verify(!ownVideo.visible)

            sessions.videoSource = 0
            sessions.videoStart()
            tryVerify(function() { return !!own.videoSurface })
            verify(ownVideo.visible)
            compare(ownVideo.orientation, 90)
            compare(remoteVideo.orientation, 0)
            compare(ownVideo.width, findChild(page, "tile0").width)
            compare(ownVideo.height, findChild(page, "tile0").height)

            sessions.videoStop()
            sessions.videoSource = 1
            sessions.videoStart()
            tryCompare(own, "videoSurface", null)
            verify(!ownVideo.visible)
            verify(findChild(findChild(page, "tile0"), "sharingText").visible)
            sessions.videoStop()

            // Cropped to fill at first; the aspect toggle fits the whole picture, and back.
            compare(remoteVideo.fillMode, VideoOutput.PreserveAspectCrop)
            var aspect = findChild(findChild(page, "tile1"), "aspectToggle")
            mouseClick(aspect)
            compare(remoteVideo.fillMode, VideoOutput.PreserveAspectFit)
            compare(aspect.Accessible.name, "Fit screen")
            mouseClick(aspect)
            compare(remoteVideo.fillMode, VideoOutput.PreserveAspectCrop)
            compare(aspect.Accessible.name, "Stretch screen")
        }

        function test_latencyInformation() {
            makePage(1)
            var tile = findChild(page, "tile1")
            verify(!findChild(tile, "latencyBox").visible)
            mouseClick(findChild(tile, "informationToggle"))
            verify(findChild(tile, "latencyBox").visible)
            compare(findChild(tile, "latencyText").text, "Latency - 12 ms")
        }

        // Names come from the network: shown as written, and an id never leaves its path part.
        function test_networkTextIsPlain() {
            makePage(0)
            var plain = addParticipant("p1", "Bo")
            var marked = addParticipant("../x?y#z", "<b>Bo</b>")
            waitForRendering(page)
            var plainName = findChild(findChild(page, "tile1"), "tileName")
            var markedName = findChild(findChild(page, "tile2"), "tileName")
            verify(markedName.contentWidth > plainName.contentWidth * 2)
            compare(findChild(findChild(page, "tile2"), "tilePicture").imageSource,
                    "http://127.0.0.1:9/api/users/..%2Fx%3Fy%23z/picture")
            compare(findChild(findChild(page, "track3"), "trackPicture").imageSource,
                    "http://127.0.0.1:9/api/users/..%2Fx%3Fy%23z/picture")
        }

        function test_recordAndLeave() {
            makePage(1)
            compare(recorder.analyser, findChild(page, "scope"))
            var record = findChild(page, "recordButton")
            mouseClick(record)
            verify(recorder.recording)
            tryCompare(page.recordingPanel, "opacity", 1)
            compare(findChild(findChild(page, "recordingPanel"), "counterText").text, "00:00:03")
            mouseClick(record)
            verify(!recorder.recording)
            mouseClick(findChild(page, "leaveButton"))
            compare(sessions.leaves, 1)
        }

        function test_fullscreenToggle() {
            makePage(0)
            var button = findChild(page, "fullscreenButton")
            compare(button.Accessible.name, "Enter fullscreen")
            mouseClick(button)
            verify(app.isFullscreen)
            compare(button.Accessible.name, "Exit fullscreen")
        }

        function test_cameraToggle() {
            makePage(1)
            sessions.videoEnabled = true
            sessions.videoSource = 1
            var camera = findChild(page, "cameraButton")
            verify(!camera.checked)
            mouseClick(camera)
            compare(sessions.videoSource, 0)
            verify(sessions.videoEnabled)
            verify(camera.checked)
            mouseClick(camera)
            verify(!sessions.videoEnabled)
        }

        // The screen toggle is offered only where a screen can be shared (none listed, as under
        // Wayland or without the X shared-memory extension), and shares the one there is.
        function test_screenToggleNeedsAScreen() {
            makePage(1)
            var screenButton = findChild(page, "screenButton")
            sessions.self.videoProvider = Qt.createQmlObject(
                "import QtQml 2.12; QtObject { property var screens: []; property int screenIndex: -1 }", test)
            verify(!screenButton.visible)
            sessions.self.videoProvider.screens = [{}]
            tryVerify(function() { return screenButton.visible })
            mouseClick(screenButton)
            compare(sessions.videoSource, 1)
            compare(sessions.self.videoProvider.screenIndex, 0)
            verify(sessions.videoEnabled)
            // While sharing, the toggle stays to stop it, whatever the list says.
            sessions.self.videoProvider.screens = []
            verify(screenButton.visible)
            mouseClick(screenButton)
            verify(!sessions.videoEnabled)
            verify(!screenButton.visible)
        }

        // A take the disk did not take whole: the session page says so above the recording
        // controls, and RETRY asks the recorder to try again at once.
        function test_recordingBarTellsOfAnUnsavedTake() {
            makePage(1)
            var bar = findChild(page, "recordingBar")
            verify(bar)
            verify(!bar.visible)
            recorder.saveMessage = "Recording not fully saved: No space left on device. The rest is kept in memory and will be written as soon as possible."
            recorder.savePending = true
            tryCompare(bar, "visible", true)
            compare(findChild(bar, "saveMessage").text, recorder.saveMessage)
            verify(bar.y + bar.height <= findChild(page, "bottomBar").y)
            photograph("session-unsaved-take")
            mouseClick(findChild(bar, "retryButton"))
            compare(recorder.retries, 1)
            recorder.savePending = false
            tryCompare(bar, "visible", false)
        }
    }
}
