import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory

// The root of the window: the page stack (login, home, session), the one dialog through which
// session events are announced, the offline overlay and the hidden debug panel.
Rectangle {
    id: mainView

    // The objects the view follows; a test may hand in stand-ins.
    property var userManager: controller.userManager
    property var networkManager: controller.networkManager
    property var sessionManager: controller.sessionManager

    readonly property alias stack: stack
    readonly property alias loginPage: loginPage
    readonly property alias homePage: homePage
    readonly property alias sessionPage: sessionPage
    readonly property alias offlineOverlay: offlineOverlay
    readonly property alias debugPanel: debugPanel
    readonly property bool signedIn: !!userManager.user
    readonly property bool activeSession: !!sessionManager.activeSession
    // At most one dialog that the view opened, or null.
    property var currentDialog: null
    // An accepted invitation's session is being set up (its endpoints are being found): the
    // view shows that it is under way until the session page takes over.
    property bool sessionStarting: false
    readonly property alias startingOverlay: startingOverlay

    function toggleDebugPanel() {
        debugPanel.visible = !debugPanel.visible
    }

    // Closes the current dialog without giving it an outcome: a dialog replaced by a newer one
    // must not report a rejection, which would reach the session manager as a rejection of the
    // invitation that is now pending.
    function closeCurrentDialog() {
        var dialog = currentDialog
        currentDialog = null
        if (!dialog)
            return
        if (dialog._detach)
            dialog._detach()
        // Closed without its closing transition: a popup destroyed in the middle of that
        // transition leaves the transition's state behind.
        if (dialog.exit !== undefined)
            dialog.exit = null
        if (dialog.dismiss)
            dialog.dismiss()
        dialog.destroy()
    }

    function showMessage(title, text) {
        closeCurrentDialog()
        var dialog = ComponentFactory.create(mainView, "qrc:/qml/DialogMessage.qml")
        if (!dialog)
            return null
        dialog.title = title
        dialog.subtitle = text
        dialog.visible = true
        currentDialog = dialog
        // Closed by its button or Escape, it destroys itself and no longer counts.
        dialog.Component.destruction.connect(function() {
            if (mainView.currentDialog === dialog)
                mainView.currentDialog = null
        })
        return dialog
    }

    function showInvitation(invitation) {
        var dialog = ComponentFactory.create(mainView, "qrc:/qml/DialogInvitation.qml")
        if (!dialog)
            return null
        var invitedBy = invitation["invited_by"] || {}
        dialog.callerId = String(invitedBy["id"] !== undefined ? invitedBy["id"] : "")
        dialog.callerName = String(invitedBy["name"] !== undefined ? invitedBy["name"] : "")
        dialog.sessionName = String(invitation["session_title"] !== undefined ? invitation["session_title"] : "")
        // Invitations from clients older than 3.3.0 carry no properties and offer video.
        var properties = invitation["properties"]
        dialog.video = properties !== undefined ? !!(properties && properties["video"]) : true

        var manager = sessionManager
        var onAccept = function(video) {
            mainView.sessionStarting = true
            manager.acceptInvitation(video)
        }
        var onRejected = function() { manager.rejectInvitation("user_rejected") }
        dialog.accept.connect(onAccept)
        dialog.rejected.connect(onRejected)
        dialog._detach = function() {
            dialog.accept.disconnect(onAccept)
            dialog.rejected.disconnect(onRejected)
        }

        dialog.visible = true
        dialog.forceActiveFocus()
        // The new dialog opens first, then the previous one goes.
        closeCurrentDialog()
        currentDialog = dialog
        dialog.Component.destruction.connect(function() {
            if (mainView.currentDialog === dialog)
                mainView.currentDialog = null
        })
        return dialog
    }

    // The session stops being active; it is not left.
    function deactivateSession() {
        sessionManager.activeSession = false
    }

    color: "#ffffff"
    Accessible.role: Accessible.Client
    Accessible.name: "Tallowmere"

    FontLoader { source: "qrc:/fonts/Roboto-Regular.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Light.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Thin.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Medium.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Bold.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Black.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Regular.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Light.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Thin.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Medium.ttf" }

    PageTransitions { id: transitions }

    Login {
        id: loginPage
        objectName: "loginPage"
        visible: false
    }

    Home {
        id: homePage
        objectName: "homePage"
        visible: false
    }

    Session {
        id: sessionPage
        objectName: "sessionPage"
        visible: false
    }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: loginPage
        focus: true
        pushEnter: transitions.enter
        pushExit: transitions.exit
        popEnter: transitions.enter
        popExit: transitions.exit
        replaceEnter: transitions.enter
        replaceExit: transitions.exit
    }

    Connections {
        target: mainView.userManager
        function onUserChanged() {
            if (mainView.userManager.user) {
                if (stack.currentItem === loginPage)
                    stack.push(homePage)
                homePage.forceActiveFocus()
            } else {
                mainView.sessionStarting = false
                stack.pop(loginPage)
                loginPage.forceActiveFocus()
            }
        }
    }

    Connections {
        target: mainView.networkManager
        function onNetworkAccessChanged(online) {
            if (online) {
                offlineOverlay.visible = false
            } else {
                offlineOverlay.visible = true
                mainView.deactivateSession()
            }
        }
    }

    Connections {
        target: mainView.sessionManager
        ignoreUnknownSignals: true
        function onActiveSessionChanged() {
            mainView.sessionStarting = false
        }
        function onSessionStarted() {
            mainView.sessionStarting = false
            if (stack.currentItem !== sessionPage)
                stack.push(sessionPage)
            sessionPage.forceActiveFocus()
        }
        function onSessionEnded() {
            if (stack.find(function(item) { return item === homePage }))
                stack.pop(homePage)
            homePage.forceActiveFocus()
        }
        function onSessionCancelled() {
            mainView.showMessage("Session Cancelled", "The session has been cancelled")
        }
        function onInvitationRejected(message) {
            mainView.showMessage("Session Rejected", message)
        }
        function onCallAnswered() {
            mainView.closeCurrentDialog()
        }
        function onCallRejected() {
            mainView.closeCurrentDialog()
        }
        function onInvitationReceived(invitation) {
            mainView.showInvitation(invitation)
        }
    }

    Item {
        // The logo over the navigation bar.
        objectName: "logo"
        width: 56
        height: 56
        visible: mainView.signedIn && !mainView.activeSession

        Image {
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 28
            source: "qrc:/images/logo-icon.svg"
            sourceSize: Qt.size(96, 56)
        }
    }

    IconButton {
        id: signOutButton
        objectName: "signOutButton"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        width: 80
        height: 80
        padding: 28
        radius: 0
        border.width: 0
        imageSource: "qrc:/icons/logout.svg"
        iconColor: "black"
        visible: mainView.signedIn && !mainView.activeSession
        Accessible.name: "Logout"
        Accessible.description: "Press to signout"
        ToolTip.visible: hovered
        ToolTip.delay: 1000
        ToolTip.timeout: 5000
        ToolTip.text: "Logout"
        onClicked: mainView.userManager.logout()
    }

    Item {
        id: startingOverlay
        objectName: "startingOverlay"
        anchors.fill: parent
        visible: mainView.sessionStarting

        Rectangle {
            anchors.fill: parent
            color: "#fff"
            opacity: 0.6
        }

        MouseArea {
            // A second click on the page beneath could not do any good meanwhile.
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: wheel.accepted = true
        }

        WaitingIndicator {
            objectName: "startingIndicator"
            width: 56
            height: 56
            color: "#00D0BA"
            running: mainView.sessionStarting
            Accessible.role: Accessible.Indicator
            Accessible.name: "Joining the session"
        }
    }

    Shortcut {
        sequence: "Ctrl+D"
        context: Qt.ApplicationShortcut
        onActivated: mainView.toggleDebugPanel()
    }

    Rectangle {
        id: debugPanel
        objectName: "debugPanel"
        anchors.fill: parent
        color: "#ffffffff"
        visible: false

        MouseArea {
            // The page beneath stays out of reach while the panel covers it.
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: wheel.accepted = true
        }

        ScrollView {
            anchors.fill: parent
            anchors.margins: 10
            clip: true

            TextArea {
                objectName: "console"
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                color: "black"
                font.family: "Roboto Mono"
                font.pixelSize: 12
                text: controller.logger.console
                background: null
            }
        }
    }

    Rectangle {
        id: offlineOverlay
        objectName: "offlineOverlay"
        anchors.fill: parent
        color: "transparent"
        visible: false

        onVisibleChanged: {
            if (visible)
                offlineText.forceActiveFocus()
        }

        Rectangle {
            anchors.fill: parent
            color: "#fff"
            opacity: 0.9
        }

        MouseArea {
            // Takes every click and hover so nothing beneath can be used.
            objectName: "offlineInputBlocker"
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            preventStealing: true
            onWheel: wheel.accepted = true
        }

        Column {
            anchors.centerIn: parent
            spacing: 10

            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 36
                height: 36
                imageSource: "qrc:/icons/warning.svg"
                color: "black"
            }

            Text {
                id: offlineText
                objectName: "offlineText"
                text: "Network connection lost"
                font.family: "Roboto"
                font.pixelSize: 22
                color: "black"
                horizontalAlignment: Text.AlignHCenter
                activeFocusOnTab: true
                Keys.onPressed: event.accepted = event.key !== Qt.Key_D || !(event.modifiers & Qt.ControlModifier)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.description: text
                Accessible.focusable: true
            }
        }
    }
}
