import QtQuick 2.12

// The white panel beside the contact list: the call queue when it holds a contact, else the
// welcome panel. Whichever shows takes the focus.
FocusScope {
    id: container

    property var sessionManager: controller.sessionManager
    readonly property bool queued: !!sessionManager && !!sessionManager.queueModel && sessionManager.queueModel.length > 0
    readonly property alias queue: queue
    readonly property alias welcome: welcome

    onQueuedChanged: {
        if (activeFocus)
            (queued ? queue : welcome).forceActiveFocus()
    }
    onActiveFocusChanged: {
        if (activeFocus)
            (queued ? queue : welcome).forceActiveFocus()
    }

    Rectangle {
        anchors.fill: parent
        color: "white"
    }

    Queue {
        id: queue
        objectName: "queuePanel"
        sessionManager: container.sessionManager
        visible: container.queued
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 24
        anchors.verticalCenter: parent.verticalCenter
    }

    QueueWelcome {
        id: welcome
        objectName: "welcomePanel"
        visible: !container.queued
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 24
        anchors.verticalCenter: parent.verticalCenter
    }
}
