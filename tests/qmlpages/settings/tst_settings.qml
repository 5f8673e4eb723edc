import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The settings page with the real settings store, sound player and socket settings: switches
// stored across a re-creation of the page, the ringtone choice and its preview heard on JACK, the
// port fields, and a screenshot of every panel.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: pageComponent
        Settings {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "Settings"
        when: windowShown

        property var page: null

        function init() {
            page = createTemporaryObject(pageComponent, root)
            verify(page)
            waitForRendering(page)
        }

        // A new page on the same settings, as after a restart; the old one is gone first.
        function recreate() {
            page.destroy()
            wait(0)
            page = createTemporaryObject(pageComponent, root)
            verify(page)
            waitForRendering(page)
        }

        // The level the probe hears on the engine's first output port. Wired again before each
        // listen: a stream the engine restarts comes back with new ports.
        function heard() {
            testAudio.listenTo("^Tallowmere:outport 0$", 0)
            return testAudio.listen(0, 4800).peak
        }

        function panel(index) {
            return page.panels[index]
        }

        function rowSwitch(name) {
            return findChild(findChild(panel(0), name), "toggle")
        }

        function test_a_sectionsAndPanels() {
            compare(page.sections.map(function(s) { return s.label }), ["General", "Audio", "Video", "Network"])
            compare(page.panels.length, 4)
            compare(page.currentIndex, 0)
            var names = ["general", "audio", "video", "network"]
            for (var i = 0; i < 4; ++i) {
                mouseClick(findChild(page, "section" + i))
                compare(page.currentIndex, i)
                verify(panel(i).visible)
                compare(findChild(page, "panelHeading").text, page.sections[i].label)
                for (var j = 0; j < 4; ++j)
                    compare(panel(j).visible, i === j)
                waitForRendering(page)
                verify(testAudio.screenshot(page, "settings-" + names[i]))
            }
            // Hiding the page returns it to the first section.
            page.visible = false
            compare(page.currentIndex, 0)
        }

        function test_switches_data() {
            return [
                { tag: "stay on top", row: "alwaysOnTop", setting: "alwaysOnTop" },
                { tag: "user status", row: "notificateUserPresence", setting: "notificateUserPresence" },
                { tag: "invitations", row: "notificateSessionInvitation", setting: "notificateSessionInvitation" },
                { tag: "auto-hide", row: "autoHide", setting: "autoHide" },
            ]
        }

        function test_switches(data) {
            var settings = controller.settingsManager
            var toggle = rowSwitch(data.row)
            verify(toggle)
            compare(toggle.checked, settings[data.setting])
            for (var round = 0; round < 2; ++round) {
                var wanted = !toggle.checked
                mouseClick(toggle)
                compare(toggle.checked, wanted)
                compare(settings[data.setting], wanted)
                // A new page, as after a restart, shows the stored value.
                recreate()
                toggle = rowSwitch(data.row)
                compare(toggle.checked, wanted)
            }
        }

        function test_backgroundNeedsATray() {
            var row = findChild(panel(0), "runInBackground")
            var toggle = findChild(row, "toggle")
            compare(toggle.enabled, controller.systemTrayAvailable)
            if (!controller.systemTrayAvailable)
                verify(findChild(row, "description").text.indexOf("without one, closing the window quits") > 0)
        }

        function test_scrolledGeneralPanelStaysBelowItsHeading() {
            // Scrolled a little, the first row's title would sit just above the panel, between
            // the heading and the panel's top edge.
            var general = panel(0)
            general.contentY = 12
            waitForRendering(page)
            var image = grabImage(page)
            var heading = findChild(page, "panelHeading")
            var left = Math.ceil(page.width * 2 / 8 + 40)
            var top = Math.ceil(heading.y + heading.height + 2)
            var panelTop = general.mapToItem(page, 0, 0).y
            var background = String(image.pixel(page.width - 5, top))
            var drawn = 0
            for (var y = top; y < panelTop; ++y) {
                for (var x = left; x < left + general.width; x += 2) {
                    if (String(image.pixel(x, y)) !== background)
                        ++drawn
                }
            }
            general.contentY = 0
            compare(drawn, 0, "pixels of the panel drawn above it")
        }

        function test_ringtoneChoice() {
            var box = panel(0).ringtoneBox
            compare(box.model, ["Sunrise", "Trip to Mars", "Space Arpeggio", "Light Speed"])
            box.currentIndex = 3
            box.activated(3)
            compare(controller.settingsManager.ringtone, "qrc:/sounds/call-sound-4.wav")
            controller.settingsManager.ringtone = "qrc:/sounds/call-sound-1.wav"
            compare(box.currentIndex, 0)
            controller.settingsManager.ringtone = "qrc:/sounds/call-sound-2.wav"
            compare(box.currentIndex, 1)
        }

        function test_ringtonePreviewIsHeardWhileHeld() {
            var slider = panel(0).volumeSlider
            // The slider is the last row: scrolled into view, as a user would, before the mouse
            // reaches it.
            panel(0).contentY = Math.max(0, panel(0).contentHeight - panel(0).height)
            waitForRendering(page)
            // The engine finds the server's devices at its first scan, 3 s after it starts.
            tryVerify(function() { return controller.audioManager.outputDeviceName === "system" }, 30000)
            tryVerify(function() { return testAudio.listenTo("^Tallowmere:outport 0$", 0) }, 30000)
            compare(heard(), 0)

            mousePress(slider, slider.width / 2, slider.height / 2)
            verify(slider.pressed)
            compare(controller.settingsManager.notificationsVolume.toFixed(2), slider.value.toFixed(2))
            tryVerify(function() { return heard() > 0.02 }, 5000)
            mouseRelease(slider, slider.width / 2, slider.height / 2)
            tryVerify(function() { return heard() === 0 }, 5000)

            // Keyboard focus counts as holding it; the focus the click left does not.
            verify(slider.activeFocus)
            rowSwitch("autoHide").forceActiveFocus()
            slider.forceActiveFocus(Qt.TabFocusReason)
            tryVerify(function() { return heard() > 0.02 }, 5000)
            rowSwitch("autoHide").forceActiveFocus()
            tryVerify(function() { return heard() === 0 }, 5000)

            // The same sound started by someone else meanwhile (an invitation ringing) goes on
            // when the preview ends.
            var player = controller.kernel.audioPlayer
            var ringtone = controller.settingsManager.ringtone
            mousePress(slider, slider.width / 2, slider.height / 2)
            tryVerify(function() { return heard() > 0.02 }, 5000)
            player.play(ringtone, 1.0, 15)
            mouseRelease(slider, slider.width / 2, slider.height / 2)
            wait(300)
            verify(heard() > 0.02)
            player.stop(ringtone)
            tryVerify(function() { return heard() === 0 }, 5000)
            testAudio.unlisten("^Tallowmere:outport 0$", 0)
        }

        function test_portFields_data() {
            return [
                { tag: "empty", text: "", stored: false },
                { tag: "zero", text: "0", stored: false },
                { tag: "above the range", text: "70000", stored: false },
                { tag: "letters", text: "abc", stored: false },
                { tag: "the audio port", text: "audio", stored: false },
                { tag: "a free port", text: "51234", stored: true },
            ]
        }

        function test_portFields(data) {
            var settings = controller.settingsManager
            settings.portForwardAuto = false
            settings.portForwardAudio = "50000"
            settings.portForwardVideo = "50001"
            settings.portForwardControl = "50002"
            recreate()
            mouseClick(findChild(page, "section3"))
            var network = panel(3)
            compare(network.portRow.height, 80)
            var field = findChild(network, "portForwardVideo")
            compare(field.text, "50001")
            field.input.forceActiveFocus()
            field.input.selectAll()
            keyClick(Qt.Key_Backspace)
            var text = data.text === "audio" ? settings.portForwardAudio : data.text
            for (var i = 0; i < text.length; ++i) {
                keyClick(text.charAt(i))
                // Every keystroke writes, and the store only ever holds three distinct ports.
                var ports = [settings.portForwardAudio, settings.portForwardVideo, settings.portForwardControl]
                for (var p = 0; p < 3; ++p) {
                    verify(/^[0-9]+$/.test(ports[p]) && ports[p] >= 1 && ports[p] <= 65535, ports[p])
                    verify(ports.indexOf(ports[p]) === p, ports)
                }
            }
            if (data.stored)
                compare(settings.portForwardVideo, text)
            else
                verify(settings.portForwardVideo !== text)
            // Leaving the field shows what is stored.
            keyClick(Qt.Key_Tab)
            compare(field.text, settings.portForwardVideo)
            if (data.stored)
                verify(testAudio.screenshot(page, "settings-network-ports"))

            settings.portForwardAuto = true
            compare(network.portRow.height, 0)
            settings.portForwardVideo = "50001"
        }
    }
}
