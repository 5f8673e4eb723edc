import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The invitation dialog's ringtone and desktop notification, with stand-ins for the player and
// the settings.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: appComponent
        QtObject {
            property var posted: []
            property var kernel: QtObject {
                property var audioPlayer: QtObject {
                    property var calls: []
                    function play(name, volume, repetitions, owner) { calls.push(["play", name, repetitions]) }
                    function stop(name, owner) { calls.push(["stop", name]) }
                }
            }
            property var settingsManager: QtObject {
                property string ringtone: "qrc:/sounds/call-sound-3.wav"
                property real notificationsVolume: 0.5
                property bool notificateSessionInvitation: true
            }
            property var networkManager: QtObject { property string apiUrl: "http://127.0.0.1:9" }
            function postNotification(title, text) { posted.push([title, text]) }
        }
    }

    Component {
        id: dialogComponent
        DialogInvitation { }
    }

    TestCase {
        name: "Invitation"
        when: windowShown

        function makeDialog(app, video) {
            var dialog = dialogComponent.createObject(root, { app: app, callerId: "b1", callerName: "Bob", video: video })
            verify(dialog)
            return dialog
        }

        function test_screenshots_data() {
            return [ { tag: "video", video: true, name: "invitation-video" },
                     { tag: "audio", video: false, name: "invitation-audio" } ]
        }

        function test_screenshots(data) {
            var dialog = makeDialog(appComponent.createObject(root), data.video)
            dialog.visible = true
            tryCompare(dialog, "opened", true)
            mouseMove(root, 1, 1)
            wait(300)
            grabImage(root).save(screenshotFolder + "/" + data.name + ".png")
            dialog.destroy()
        }

        function test_notification_data() {
            return [ { tag: "video, setting on", video: true, setting: true, text: "Bob is inviting for a video session" },
                     { tag: "audio, setting on", video: false, setting: true, text: "Bob is inviting for an audio session" },
                     { tag: "setting off", video: true, setting: false, text: "" } ]
        }

        function test_notification(data) {
            var app = appComponent.createObject(root)
            app.settingsManager.notificateSessionInvitation = data.setting
            var dialog = makeDialog(app, data.video)
            compare(app.posted.length, 0)
            dialog.visible = true
            dialog.visible = false
            dialog.visible = true
            compare(app.posted, data.setting ? [["Tallowmere", data.text]] : [])
            compare(findChild(dialog.contentItem, "acceptVideoButton").visible, data.video)
            dialog.destroy()
        }

        // The coloured buttons stay in their colour under the pointer and while pressed, only
        // darker: the red reject button never turns grey or white. A press dragged off the button
        // answers nothing.
        function test_buttonsKeepTheirColour_data() {
            return [ { tag: "reject", button: "rejectButton" },
                     { tag: "accept audio", button: "acceptAudioButton" },
                     { tag: "accept video", button: "acceptVideoButton" } ]
        }

        function sameFamily(shown, base, what) {
            verify(Math.abs(shown.hsvHue - base.hsvHue) < 0.02, what + ": hue " + shown.hsvHue + " for " + base.hsvHue)
            verify(shown.hsvSaturation > 0.5 * base.hsvSaturation, what + ": saturation " + shown.hsvSaturation)
            verify(!Qt.colorEqual(shown, base), what + ": no feedback")
        }

        function test_buttonsKeepTheirColour(data) {
            var app = appComponent.createObject(root)
            var dialog = makeDialog(app, true)
            var answered = 0
            dialog.accept.connect(function() { answered += 1 })
            dialog.rejected.connect(function() { answered += 1 })
            dialog.visible = true
            tryCompare(dialog, "opened", true)
            var button = findChild(dialog.contentItem, data.button)
            var base = button.backgroundColor
            verify(Qt.colorEqual(button.background.color, base))
            mouseMove(button, button.width / 2, button.height / 2)
            tryVerify(function() { return button.hovered })
            sameFamily(button.background.color, base, "hovered")
            mousePress(button, button.width / 2, button.height / 2)
            verify(button.down)
            sameFamily(button.background.color, base, "pressed")
            mouseMove(button, button.width / 2, -60)
            mouseRelease(button, button.width / 2, -60)
            compare(answered, 0)
            dialog.destroy()
        }

        function test_ringsUntilAnswered_data() {
            return [ { tag: "accept audio", action: "acceptAudioButton", accepted: [false], rejected: 0 },
                     { tag: "accept video", action: "acceptVideoButton", accepted: [true], rejected: 0 },
                     { tag: "reject", action: "rejectButton", accepted: [], rejected: 1 },
                     { tag: "escape", action: "", accepted: [], rejected: 1 } ]
        }

        function test_ringsUntilAnswered(data) {
            var app = appComponent.createObject(root)
            var calls = app.kernel.audioPlayer.calls
            var dialog = makeDialog(app, true)
            compare(calls, [["play", "qrc:/sounds/call-sound-3.wav", 15]])
            var accepted = [], rejected = 0
            dialog.accept.connect(function(video) { accepted.push(video) })
            dialog.rejected.connect(function() { rejected += 1 })
            var destroyed = false
            dialog.Component.destruction.connect(function() { destroyed = true })
            dialog.visible = true
            tryVerify(function() { return dialog.opened })
            if (data.action.length > 0)
                mouseClick(findChild(dialog.contentItem, data.action))
            else
                keyClick(Qt.Key_Escape)
            tryVerify(function() { return calls.length === 2 })
            compare(calls[1], ["stop", "qrc:/sounds/call-sound-3.wav"])
            compare(accepted, data.accepted)
            compare(rejected, data.rejected)
            tryVerify(function() { return destroyed })
        }
    }
}
