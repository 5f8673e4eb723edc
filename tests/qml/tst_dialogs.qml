import QtQuick 2.12
import QtTest 1.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory

// The dialogs of the UI kit: how each one ends (button, Escape, outside click), what it reports
// and whether it goes away; SEND of the input dialog; the component factory.
Item {
    id: root
    width: 960
    height: 640

    SignalSpy { id: acceptedSpy; signalName: "accepted" }
    SignalSpy { id: rejectedSpy; signalName: "rejected" }

    TestCase {
        name: "Dialogs"
        when: windowShown

        property int closedCount: 0

        function waitClosed() {
            tryVerify(function() { return closedCount === 1 }, 15000, "the dialog closes")
        }

        function open(url, title, subtitle) {
            var dialog = ComponentFactory.create(root, url)
            verify(dialog !== null, url)
            dialog.title = title
            if (subtitle !== undefined)
                dialog.subtitle = subtitle
            acceptedSpy.clear()
            rejectedSpy.clear()
            acceptedSpy.target = dialog
            rejectedSpy.target = dialog
            dialog.closed.connect(function() { closedCount += 1 })
            closedCount = 0
            dialog.visible = true
            tryCompare(dialog, "opened", true)
            return dialog
        }

        function button(dialog, name) {
            var found = findChild(dialog.contentItem, name)
            verify(found !== null, name)
            return found
        }

        // How each dialog ends and what it reports. "destroyed": whether it goes with its close.
        function test_endings_data() {
            return [
                { tag: "message OK", url: "qrc:/qml/DialogMessage.qml", action: "okButton", accepted: 1, rejected: 0, destroyed: true },
                { tag: "message Escape", url: "qrc:/qml/DialogMessage.qml", action: "escape", accepted: 1, rejected: 0, destroyed: true },
                { tag: "confirmation YES", url: "qrc:/qml/DialogConfirmation.qml", action: "yesButton", accepted: 1, rejected: 0, destroyed: true },
                { tag: "confirmation CANCEL", url: "qrc:/qml/DialogConfirmation.qml", action: "cancelButton", accepted: 0, rejected: 1, destroyed: true },
                { tag: "confirmation Escape", url: "qrc:/qml/DialogConfirmation.qml", action: "escape", accepted: 0, rejected: 1, destroyed: true },
                { tag: "prompt OK", url: "qrc:/qml/DialogPrompt.qml", action: "okButton", accepted: 1, rejected: 0, destroyed: true },
                { tag: "prompt CANCEL", url: "qrc:/qml/DialogPrompt.qml", action: "cancelButton", accepted: 0, rejected: 1, destroyed: true },
                { tag: "prompt Escape", url: "qrc:/qml/DialogPrompt.qml", action: "escape", accepted: 0, rejected: 1, destroyed: true },
                { tag: "input CANCEL", url: "qrc:/qml/DialogInput.qml", action: "cancelButton", accepted: 0, rejected: 1, destroyed: true },
                { tag: "input Escape", url: "qrc:/qml/DialogInput.qml", action: "escape", accepted: 0, rejected: 1, destroyed: true },
            ]
        }

        function test_endings(data) {
            var dialog = open(data.url, "Title", data.url.indexOf("Input") < 0 ? "Text" : undefined)
            var destroyed = false
            dialog.Component.destruction.connect(function() { destroyed = true })
            if (data.action === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(button(dialog, data.action))
            waitClosed()
            wait(50)
            compare(acceptedSpy.count, data.accepted)
            compare(rejectedSpy.count, data.rejected)
            tryVerify(function() { return destroyed === data.destroyed }, 15000)
            if (!data.destroyed) {
                wait(200)
                verify(!destroyed)
                dialog.destroy()
            }
        }

        // Clicking beside a dialog neither closes it nor reaches what lies beneath.
        function test_outsideClick_data() {
            return [
                { tag: "message", url: "qrc:/qml/DialogMessage.qml" },
                { tag: "confirmation", url: "qrc:/qml/DialogConfirmation.qml" },
                { tag: "prompt", url: "qrc:/qml/DialogPrompt.qml" },
                { tag: "input", url: "qrc:/qml/DialogInput.qml" },
            ]
        }

        function test_outsideClick(data) {
            var dialog = open(data.url, "Title", data.url.indexOf("Input") < 0 ? "Text" : undefined)
            mouseClick(root, 10, 10)
            wait(100)
            verify(dialog.visible)
            compare(acceptedSpy.count, 0)
            compare(rejectedSpy.count, 0)
            dialog.destroyOnClose = true
            keyClick(Qt.Key_Escape)
            waitClosed()
        }

        function test_sizes() {
            var message = open("qrc:/qml/DialogMessage.qml", "Title", "Text")
            compare(message.width, 480)
            compare(message.height, 232)
            compare(message.x, (root.width - 480) / 2)
            message.destroy()
            var input = open("qrc:/qml/DialogInput.qml", "Title")
            compare(input.width, 480)
            verify(input.height >= 250)
            input.destroy()
        }

        function test_focusOnShow_data() {
            return [
                { tag: "message", url: "qrc:/qml/DialogMessage.qml", item: "message" },
                { tag: "confirmation", url: "qrc:/qml/DialogConfirmation.qml", item: "message" },
                { tag: "prompt", url: "qrc:/qml/DialogPrompt.qml", item: "message" },
            ]
        }

        function test_focusOnShow(data) {
            var dialog = open(data.url, "Title", "Text")
            tryVerify(function() { return button(dialog, data.item).activeFocus })
            dialog.destroy()
        }

        // SEND needs four characters; Enter accepts at any length.
        function test_inputSend_data() {
            return [
                { tag: "empty", text: "", enabled: false },
                { tag: "one", text: "a", enabled: false },
                { tag: "three", text: "abc", enabled: false },
                { tag: "four", text: "abcd", enabled: true },
                { tag: "address", text: "friend@example.org", enabled: true },
            ]
        }

        function test_inputSend(data) {
            var dialog = open("qrc:/qml/DialogInput.qml", "Invite a friend")
            dialog.placeholderText = "enter friend email address"
            var field = button(dialog, "inputField")
            tryVerify(function() { return field.inputFocus })
            for (var i = 0; i < data.text.length; ++i)
                keyClick(data.text[i])
            compare(dialog.inputText, data.text)
            var send = button(dialog, "sendButton")
            compare(send.enabled, data.enabled)
            mouseClick(send)
            wait(50)
            compare(acceptedSpy.count, data.enabled ? 1 : 0)
            if (!data.enabled) {
                verify(dialog.visible)
                keyClick(Qt.Key_Escape)
            }
            waitClosed()
        }

        function test_inputEnterAcceptsShortText() {
            var dialog = open("qrc:/qml/DialogInput.qml", "Invite a friend")
            var field = button(dialog, "inputField")
            tryVerify(function() { return field.inputFocus })
            keyClick("a"); keyClick("b"); keyClick("c")
            verify(!button(dialog, "sendButton").enabled)
            var text = ""
            dialog.accepted.connect(function() { text = dialog.inputText })
            keyClick(Qt.Key_Return)
            compare(acceptedSpy.count, 1)
            compare(text, "abc")
            waitClosed()
        }

        // Texts from the network are shown as they are, never as markup.
        function test_plainText() {
            var dialog = open("qrc:/qml/DialogMessage.qml", "<b>Bob</b>", "<img src='x'>&amp;")
            var message = button(dialog, "message")
            compare(message.textFormat, Text.PlainText)
            compare(message.text, "<img src='x'>&amp;")
            dialog.destroy()
        }

        function test_factoryFailure() {
            ignoreWarning(new RegExp("^Failed to load component: "))
            compare(ComponentFactory.create(root, "qrc:/qml/NoSuchDialog.qml"), null)
        }
    }
}
