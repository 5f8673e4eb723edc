import QtQuick 2.12
import "qrc:/js/UserPicture.js" as UserPicture

// The call queue: the contacts picked for the next session, its title, and the buttons that
// start an audio or a video session with them.
FocusScope {
    id: queue

    property var sessionManager: controller.sessionManager
    property string apiUrl: controller.networkManager.apiUrl
    readonly property var contacts: sessionManager && sessionManager.queueModel ? sessionManager.queueModel : []
    readonly property alias titleField: titleField
    property string names: ""

    // "Session on a Monday": the weekday in English, whatever the system's language.
    function defaultTitle(date) {
        return (date || new Date()).toLocaleDateString(Qt.locale("en_US"), "'Session' on a dddd")
    }

    function _nameOf(contact) {
        return contact && contact.user ? String(contact.user.name) : ""
    }

    function refreshNames() {
        var list = []
        for (var i = 0; i < contacts.length; ++i)
            list.push(_nameOf(contacts[i]))
        names = list.join(", ")
    }

    function start(video) {
        if (!startAllowed || starting)
            return
        // The session page follows once the endpoints are found, which takes network round
        // trips: until then the buttons give way to a waiting indicator, so the click shows at
        // once and cannot start a second session.
        starting = true
        sessionManager.createSession(titleField.text, { "video": video })
    }

    readonly property bool startAllowed: titleField.text.length > 0 && contacts.length > 0
    // A session was asked for and has not started yet.
    property bool starting: false

    implicitHeight: column.height
    onActiveFocusChanged: {
        if (activeFocus)
            audioButton.forceActiveFocus()
    }
    Component.onCompleted: refreshNames()

    Connections {
        target: queue.sessionManager
        ignoreUnknownSignals: true
        function onQueueModelChanged() { queue.refreshNames() }
        // The session started (also without endpoints), or the user signed out meanwhile.
        function onActiveSessionChanged() { queue.starting = false }
        function onSelfChanged() { queue.starting = false }
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: "Queue"
    Accessible.description: "Allows to edit and start a session with selected participants"

    Column {
        id: column
        width: parent.width
        spacing: 40

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Session Participants"
            font.family: "Roboto"
            font.styleName: "Light"
            font.weight: Font.Light
            font.pixelSize: 44
            color: "#72777B"
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10

            Repeater {
                model: queue.contacts
                ProfilePicture {
                    objectName: "queued" + index
                    width: 56
                    height: 56
                    name: queue._nameOf(modelData)
                    imageSource: modelData && modelData.user ? UserPicture.address(queue.apiUrl, modelData.user.id) : ""
                    showStatus: true
                    online: !!modelData && modelData.presence === "online"
                    showRemove: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "Remove " + name + " from queue"
                    onRemove: queue.sessionManager.removeFromQueue(modelData)
                }
            }
        }

        TextInputField {
            id: titleField
            objectName: "titleField"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.max(300, parent.width / 2)
            height: 40
            isLine: true
            placeholder: "Session Title"
            description: "Edit session title"
            horizontalAlignment: TextInput.AlignHCenter
            font.family: "Roboto"
            font.pixelSize: 16
            color: "#878F9D"
            text: queue.defaultTitle(new Date())
            onAccepted: queue.start(false)
        }

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: buttons.width
            height: buttons.height

            WaitingIndicator {
                objectName: "startingIndicator"
                width: 40
                height: 40
                color: "#00D0BA"
                running: queue.starting
                Accessible.role: Accessible.Indicator
                Accessible.name: "Starting the session"
            }

            Row {
                id: buttons
                spacing: 20
                opacity: queue.starting ? 0 : 1
                enabled: !queue.starting

                RoundedButton {
                    id: audioButton
                    objectName: "audioSessionButton"
                    text: "AUDIO SESSION"
                    enabled: queue.startAllowed
                    Accessible.description: "Press to start audio session with " + queue.names
                    onClicked: queue.start(false)
                }

                RoundedButton {
                    objectName: "videoSessionButton"
                    text: "VIDEO SESSION"
                    enabled: queue.startAllowed
                    Accessible.description: "Press to start video session with " + queue.names
                    onClicked: queue.start(true)
                }
            }
        }
    }
}
