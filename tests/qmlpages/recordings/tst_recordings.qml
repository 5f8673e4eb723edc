import QtQuick 2.12
import QtTest 1.12
import "qrc:/qml"

// The recordings page on the real recordings folder: files written with libsndfile and a take of
// the real recorder appear by themselves, playback through the media player is heard on the
// test's JACK server at each file's pitch, the selection and the playback follow their file, the
// delete dialog, and revealing the folder through the stand-in file manager on the session bus.
Item {
    id: root
    width: 960
    height: 640

    Component {
        id: pageComponent
        FileBrowser {
            anchors.fill: parent
        }
    }

    // The session page's bar on the real recorder (the session page itself is tested with
    // stand-ins in tests/qml).
    Component {
        id: barComponent
        RecordingBar {
            width: 420
        }
    }

    TestCase {
        id: test
        name: "Recordings"
        when: windowShown

        property var page: null

        function init() {
            verify(testAudio.removeRecordings())
            page = createTemporaryObject(pageComponent, root)
            verify(page)
            tryCompare(findChild(page, "count"), "text", "No recordings available")
        }

        function cleanup() {
            // A case that failed half-way leaves nothing mounted and nothing waiting behind it.
            testAudio.unmountTinyRecordings()
            controller.recordingManager.retrySave()
        }

        // The row the view shows now (rows of an earlier listing may linger until deleted).
        function row(index) {
            return page.list.itemAtIndex(index)
        }

        function names() {
            return page.entries.map(function(e) { return e.name })
        }

        function heardPlayback() {
            testAudio.listenToOthers(0)
            return testAudio.listen(0, 4800)
        }

        function test_a_emptyFolder() {
            verify(!findChild(page, "previewStrip").visible)
            compare(page.entries.length, 0)
        }

        function test_b_listing() {
            testAudio.writeTone("b tone.wav", 300, 1)
            verify(testAudio.makeFile("c big.wav", 2500000))
            verify(testAudio.makeFile("notes.txt", 10))
            verify(testAudio.makeFile("take.WAV", 10))
            verify(testAudio.makeFile("take.aiff", 10))
            tryCompare(findChild(page, "count"), "text", "2 files")
            compare(names(), ["b tone.wav", "c big.wav"])
            waitForRendering(page)
            compare(findChild(row(1), "size").text, "2500 Kb")
        }

        function test_c_playbackAtEachPitch_data() {
            return [
                { tag: "300 Hz", name: "tone.wav", frequency: 300 },
                { tag: "700 Hz, # and % in the name", name: "a #1 100%.wav", frequency: 700 },
            ]
        }

        function test_c_playbackAtEachPitch(data) {
            testAudio.writeTone(data.name, data.frequency, 4)
            tryVerify(function() { return page.entries.length === 1 }, 5000)
            // The first file appeared while the page was open: nothing was selected before.
            mouseClick(row(0))
            compare(page.selectedPath, page.entries[0].path)
            mouseClick(findChild(row(0), "playButton"))
            tryVerify(function() { return page.playing }, 5000, "media player error: " + page.player.errorString)
            var sound = null
            tryVerify(function() { sound = heardPlayback(); return sound.peak > 0.1 }, 10000)
            verify(Math.abs(sound.frequency - data.frequency) < 3, "frequency " + sound.frequency)
            tryVerify(function() { return findChild(page, "playhead").x > 0 }, 5000)
            if (data.frequency === 300) {
                waitForRendering(page)
                verify(testAudio.screenshot(page, "recordings-preview"))
            }
            mouseClick(findChild(row(0), "playButton"))
            tryVerify(function() { return !page.playing })
            tryVerify(function() { return heardPlayback().peak === 0 }, 5000)
        }

        function test_d_selectionAndPlaybackFollowTheFile() {
            testAudio.writeTone("m.wav", 300, 4)
            testAudio.writeTone("n.wav", 300, 4)
            tryVerify(function() { return page.entries.length === 2 }, 5000)
            mouseClick(row(1))
            var path = page.selectedPath
            compare(page.entries[1].path, path)
            page.player.play()
            tryVerify(function() { return page.playing }, 5000)

            // A new file sorted before it: the selection moves with its file, and it plays on.
            testAudio.writeTone("a.wav", 300, 1)
            tryVerify(function() { return page.entries.length === 3 }, 5000)
            compare(page.list.currentIndex, 2)
            compare(page.selectedPath, path)
            verify(page.playing)

            // Deleted outside the program while playing: the playback ends with it.
            verify(page.provider.removeFile(path))
            tryVerify(function() { return page.entries.length === 2 }, 5000)
            tryVerify(function() { return !page.playing })
            compare(page.selectedPath, "")
            compare(page.list.currentIndex, -1)
        }

        function test_e_deleteAfterConfirmation() {
            var path = testAudio.writeTone("doomed.wav", 300, 1)
            testAudio.writeTone("kept.wav", 300, 1)
            tryVerify(function() { return page.entries.length === 2 }, 5000)
            waitForRendering(page)
            for (var round = 0; round < 2; ++round) {
                mouseClick(findChild(row(0), "menuButton"))
                tryCompare(page.rowMenu, "opened", true)
                mouseClick(findChild(page.rowMenu, "deleteItem"))
                tryVerify(function() { return page.deleteDialog && page.deleteDialog.opened })
                var dialog = page.deleteDialog
                compare(dialog.title, "Delete Recording")
                compare(dialog.subtitle, "Are you sure you want to delete the selected recording?")
                if (round === 0) {
                    waitForRendering(page)
                    verify(testAudio.screenshot(page, "recordings-delete"))
                    mouseClick(findChild(dialog.contentItem, "cancelButton"))
                    tryVerify(function() { return page.deleteDialog === null })
                    verify(testAudio.exists(path))
                } else {
                    // The list changing under the open question does not change what it asks about.
                    testAudio.writeTone("a first.wav", 300, 1)
                    tryVerify(function() { return page.entries.length === 3 }, 5000)
                    mouseClick(findChild(dialog.contentItem, "yesButton"))
                    tryVerify(function() { return !testAudio.exists(path) })
                    tryVerify(function() { return page.entries.length === 2 }, 5000)
                    compare(names(), ["a first.wav", "kept.wav"])
                }
            }
        }

        function test_f_revealTheFolder() {
            verify(testAudio.startFileManagerStandIn())
            testAudio.writeTone("take.wav", 300, 1)
            tryVerify(function() { return page.entries.length === 1 }, 5000)
            // The menu itself is driven in the delete case; here its entry is chosen directly.
            findChild(page.rowMenu, "revealItem").triggered()
            tryVerify(function() { return testAudio.shownFolders().length === 1 }, 5000)
            var uri = testAudio.shownFolders()[0]
            verify(uri.indexOf("file:///") === 0, uri)
            verify(uri.slice(-"/Tallowmere/Recordings".length) === "/Tallowmere/Recordings", uri)
        }

        function test_g_aTakeOfTheRecorderAppears() {
            var recorder = controller.recordingManager
            recorder.recording = true
            wait(500)
            recorder.recording = false
            tryVerify(function() { return page.entries.length === 2 }, 5000)
            verify(names()[0].indexOf(" - Session.wav") > 0, names()[0])
            verify(names()[1].indexOf(" - Solo.wav") > 0, names()[1])
            // The page was opened on an empty folder: the first take to arrive is selected and
            // previewed, as the first of a full folder is when the page opens.
            verify(page.indexOfPath(page.selectedPath) >= 0, page.selectedPath)
            compare(page.list.currentIndex, page.indexOfPath(page.selectedPath))
            verify(findChild(page, "previewStrip").visible)
        }

        function test_h_menuOfAnotherRowSelectsIt() {
            // The question speaks of "the selected recording": the row whose menu was opened must
            // be the one selected, not the one selected before.
            var path = testAudio.writeTone("first.wav", 300, 1)
            testAudio.writeTone("second.wav", 300, 1)
            tryVerify(function() { return page.entries.length === 2 }, 5000)
            waitForRendering(page)
            mouseClick(row(1))
            compare(page.list.currentIndex, 1)
            mouseClick(findChild(row(0), "menuButton"))
            tryCompare(page.rowMenu, "opened", true)
            compare(page.list.currentIndex, 0)
            compare(page.selectedPath, path)
            mouseClick(findChild(page.rowMenu, "deleteItem"))
            tryVerify(function() { return page.deleteDialog && page.deleteDialog.opened })
            mouseClick(findChild(page.deleteDialog.contentItem, "yesButton"))
            tryVerify(function() { return !testAudio.exists(path) })
            tryVerify(function() { return page.entries.length === 1 }, 5000)
            compare(names(), ["second.wav"])
        }
   
        // A take into a file system too small for it: both pages say so, the part
        // that was written is listed and readable, and once there is room the rest follows by
        // itself and the message goes.
        function test_i_aFullDiskIsToldAndCaughtUp() {
            var recorder = controller.recordingManager
            var bar = createTemporaryObject(barComponent, root, { recordingManager: recorder, y: 400 })
            var pageBar = findChild(page, "unsavedBar")
            verify(!bar.visible)
            verify(!pageBar.visible)
            if (!testAudio.mountTinyRecordings(256 * 1024))
                skip("needs a tmpfs mounted over the recordings folder (root): " + testAudio.tinyError())
            // Follow the folder now mounted in its place.
            page.provider.home()

            recorder.recording = true
            // Two seconds, 384 KB per track: the solo track fills the disk, the session track
            // finds no room at all.
            testAudio.feedRecorder(96000)
            verify(testAudio.recordedFrames() >= 96000 - 3000, "the take holds " + testAudio.recordedFrames() + " frames")
            recorder.recording = false
            verify(recorder.savePending)
            var message = recorder.saveMessage
            verify(message.indexOf("No space left on device") >= 0, message)
            tryCompare(bar, "visible", true)
            compare(findChild(bar, "saveMessage").text, message)
            verify(findChild(bar, "retryButton").visible)
            tryCompare(pageBar, "visible", true)
            compare(findChild(pageBar, "saveMessage").text, message)

            tryVerify(function() { return page.entries.length === 1 }, 5000, names().join(", "))
            var solo = page.entries[0].path
            verify(solo.indexOf(" - Solo.wav") > 0, solo)
            var frames = testAudio.wavFrames(solo)
            verify(frames > 0, "frames " + frames)
            compare(testAudio.fileBytes(solo), 44 + frames * 4)
            waitForRendering(page)
            verify(testAudio.screenshot(page, "recordings-unsaved"))

            verify(testAudio.growTinyRecordings(8 * 1024 * 1024), testAudio.tinyError())
            tryVerify(function() { return !recorder.savePending }, 10000, recorder.saveMessage)
            tryCompare(bar, "visible", false)
            tryCompare(pageBar, "visible", false)
            tryVerify(function() { return page.entries.length === 2 }, 5000, names().join(", "))
            var session = page.entries[0].path
            verify(session.indexOf(" - Session.wav") > 0, session)
            verify(testAudio.wavFrames(solo) > frames)
            compare(testAudio.wavFrames(session), testAudio.wavFrames(solo))
        }
    }
}
