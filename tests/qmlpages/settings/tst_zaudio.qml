import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The audio panel and its monitor dialog with the real audio manager and kernel on the test's
// JACK server (4 capture and 4 playback ports), heard and fed by the probe client "tester". Runs
// after the other page tests, as its last case stops the server.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: panelComponent
        AudioSettings {
            width: 640
        }
    }

    TestCase {
        id: test
        name: "AudioPanel"
        when: windowShown

        property var panel: null
        readonly property var audio: controller.audioManager

        function init() {
            panel = createTemporaryObject(panelComponent, root, { x: 40, y: 80 })
            verify(panel)
            tryVerify(function() { return audio.outputDeviceName === "system" && audio.inputDeviceName === "system" }, 20000)
            // The last case restarted the stream; it is back within a second or two. In loaded CI
            // runs it was once not back within 10 s, and once not within 30 s (as a stream after a
            // server restart in the audio manager's test): whether it comes back is asked here, not
            // how fast, and what the server and the client say is printed whenever it takes long.
            var started = Date.now()
            var back = false
            while (!(back = testAudio.ports("^Tallowmere:outport").length === 2) && Date.now() < started + 120000)
                wait(50)
            if (!back || Date.now() - started > 10000)
                console.warn("the stream took " + (Date.now() - started) + " ms to come back; " + streamReport())
            verify(back, streamReport())
        }

        function streamReport() {
            return "ports: " + testAudio.ports("").join(", ") + "; devices: " + audio.inputDeviceName + " / "
                    + audio.outputDeviceName + "; the log's end:\n" + controller.logger.console.slice(-3000)
                    + "\nthe server's:\n" + testAudio.serverLog()
        }

        // The level the probe hears on the engine's first output port. Wired again before each
        // listen: a stream the engine restarts comes back with new ports.
        function heard() {
            testAudio.listenTo("^Tallowmere:outport 0$", 0)
            return testAudio.listen(0, 4800).peak
        }

        function silent() {
            return heard() === 0
        }

        function test_a_devicesAndChannels() {
            compare(panel.inputDevice.displayText, "system")
            compare(panel.outputDevice.displayText, "system")
            verify(panel.inputDevice.model.indexOf("system") >= 0)
            compare(panel.inputChannel.model, ["1", "2", "3", "4", "1/2", "3/4"])
            compare(panel.outputChannel.model, ["1/2", "3/4"])
            verify(panel.testInputButton.enabled)
            verify(panel.testOutputButton.enabled)

            // "3/4" opens the stream from the third capture channel.
            panel.inputChannel.activated(5)
            tryCompare(panel.inputChannel, "displayText", "3/4")
            tryVerify(function() { return testAudio.connections("Tallowmere:inport 0").indexOf("system:capture_3") >= 0 }, 10000,
                      String(testAudio.connections("Tallowmere:inport 0")))
            tryVerify(function() { return testAudio.connections("Tallowmere:inport 1").indexOf("system:capture_4") >= 0 }, 10000)
            panel.inputChannel.activated(4)
            tryCompare(panel.inputChannel, "displayText", "1/2")
            // The stream restarts on the first two channels. Until it has, the old stream's ports
            // are still there: the next case would find them and lose them a moment later.
            tryVerify(function() { return testAudio.connections("Tallowmere:inport 0").indexOf("system:capture_1") >= 0 }, 120000,
                      String(testAudio.connections("Tallowmere:inport 0")))
        }

        function test_b_inputTestMovesTheMeterOnly() {
            tryVerify(function() { return testAudio.listenTo("^Tallowmere:outport 0$", 0) }, 10000)
            verify(testAudio.playInto("Tallowmere:inport 0", 440, 0.5))
            mouseClick(panel.testInputButton)
            var dialog = panel.dialog
            verify(dialog)
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Monitoring Input")
            compare(findChild(dialog.contentItem, "lead").text, audio.inputDeviceName + " (1/2)")
            tryVerify(function() { return testAudio.meterLevel(dialog.meter.instance) > 0.1 }, 5000)
            verify(silent())
            waitForRendering(dialog.contentItem)
            verify(testAudio.screenshot(panel, "monitor-input"))

            // Escape ends the test and forgets the dialog.
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return panel.dialog === null }, 5000)
            testAudio.playInto("Tallowmere:inport 0", 440, 0)
        }

        function test_c_outputTestPlays440HzAtAQuarter() {
            tryVerify(function() { return testAudio.listenTo("^Tallowmere:outport 0$", 0) }, 10000)
            mouseClick(panel.testOutputButton)
            var dialog = panel.dialog
            verify(dialog)
            compare(dialog.title, "Monitoring Output")
            compare(findChild(dialog.contentItem, "lead").text, audio.outputDeviceName + " (1/2)")
            var tone = null
            tryVerify(function() {
                testAudio.listenTo("^Tallowmere:outport 0$", 0)
                tone = testAudio.listen(0, 4800)
                return tone.peak > 0.2
            }, 5000)
            verify(Math.abs(tone.peak - 0.25) < 0.01, "peak " + tone.peak)
            verify(Math.abs(tone.frequency - 440) < 2, "frequency " + tone.frequency)
            tryVerify(function() { return testAudio.meterLevel(dialog.meter.instance) > 0.1 }, 5000)
            waitForRendering(dialog.contentItem)
            verify(testAudio.screenshot(panel, "monitor-output"))

            mouseClick(findChild(dialog.contentItem, "closeButton"))
            tryVerify(silent, 5000)
            compare(panel.dialog, null)

            // A fresh dialog each time; the panel going away ends its test too.
            mouseClick(panel.testOutputButton)
            verify(panel.dialog && panel.dialog !== dialog)
            tryVerify(function() { return !silent() }, 5000)
            panel.destroy()
            tryVerify(silent, 5000)
        }

        function test_d_dialogDestroyedEndsTheTest() {
            tryVerify(function() { return testAudio.listenTo("^Tallowmere:outport 0$", 0) }, 10000)
            mouseClick(panel.testOutputButton)
            tryVerify(function() { return !silent() }, 5000)
            // Torn down without closing, as when its window goes.
            panel.dialog.destroy()
            tryVerify(function() { return panel.dialog === null }, 5000)
            tryVerify(silent, 5000)
        }

        function test_z_serverGoneShowsNoDevices() {
            testAudio.stopServer()
            tryCompare(panel.inputDevice, "displayText", "No devices available", 20000)
            compare(panel.outputDevice.displayText, "No devices available")
            verify(!panel.inputDevice.enabled)
            verify(!panel.testInputButton.enabled)
            verify(!panel.testOutputButton.enabled)
            compare(panel.inputChannel.displayText, "No input channels available")
        }
    }
}
