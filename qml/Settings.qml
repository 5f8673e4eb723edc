import QtQuick 2.12
import QtQuick.Controls 2.12
import "qrc:/js/ComponentFactory.js" as ComponentFactory

// The settings page: the sections on the left, the chosen section's panel on the right. Every
// control writes its setting at once; there is no apply or cancel.
FocusScope {
    id: page

    // The panels in section order.
    property var sections: [
        { label: "General", description: "General Settings", url: "qrc:/qml/SettingsGeneral.qml" },
        { label: "Audio", description: "Audio Settings", url: "qrc:/qml/AudioSettings.qml" },
        { label: "Video", description: "Video Settings", url: "qrc:/qml/VideoSettings.qml" },
        { label: "Network", description: "Network Settings", url: "qrc:/qml/SettingsNetwork.qml" }
    ]
    property alias currentIndex: sectionList.currentIndex
    readonly property alias sectionList: sectionList
    property var panels: []

    Accessible.role: Accessible.Grouping
    Accessible.name: "Settings"
    Accessible.description: "Adjust audio, video, network or general settings"

    // Focus arriving from outside (the navigation) starts at the first section; focus moving to a
    // row or into a panel by a click stays where it went.
    onActiveFocusChanged: {
        if (activeFocus && !panelStack.activeFocus
                && !(sectionList.currentItem && sectionList.currentItem.activeFocus)) {
            sectionList.currentIndex = 0
            if (sectionList.currentItem)
                sectionList.currentItem.forceActiveFocus()
        }
    }
    onVisibleChanged: {
        if (!visible)
            sectionList.currentIndex = 0
    }

    MouseArea {
        // Clicks on empty space stop here.
        anchors.fill: parent
    }

    Rectangle {
        id: sectionColumn
        width: page.width * 2 / 8
        height: page.height
        color: "#FAFAFC"
        z: 1

        Text {
            x: 20
            y: 20
            text: "Settings"
            font.family: "Roboto"
            font.bold: true
            font.pixelSize: 24
            color: "#54565B"
        }

        ListView {
            id: sectionList
            objectName: "sectionList"
            anchors.fill: parent
            anchors.topMargin: 90
            model: page.sections
            interactive: false
            focus: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: "Settings List"

            delegate: Rectangle {
                id: row
                objectName: "section" + index
                width: sectionList.width
                height: 50
                readonly property bool current: ListView.isCurrentItem
                color: current ? "#E9F7F5" : hover.containsMouse ? "#72777B" : "transparent"
                activeFocusOnTab: true

                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.label
                Accessible.description: modelData.description
                Accessible.onPressAction: {
                    sectionList.currentIndex = index
                    page.focusPanel()
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 24
                    text: modelData.label
                    font.family: "Roboto"
                    font.bold: true
                    font.pixelSize: 16
                    color: row.current ? "#54565B" : hover.containsMouse ? "white" : "#72777B"
                }

                Rectangle {
                    visible: row.current
                    width: 8
                    height: parent.height
                    radius: 4
                    color: "#00ECD5"
                    x: parent.width - width + 3
                }

                MouseArea {
                    id: hover
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: {
                        sectionList.currentIndex = index
                        row.forceActiveFocus()
                    }
                }
            }
        }
    }

    function focusPanel() {
        var panel = panels[sectionList.currentIndex]
        if (panel)
            panel.forceActiveFocus()
    }

    Item {
        id: panelArea
        x: page.width * 2 / 8
        width: page.width * 6 / 8
        height: page.height

        Keys.onEscapePressed: {
            if (sectionList.currentItem)
                sectionList.currentItem.forceActiveFocus()
        }

        Text {
            objectName: "panelHeading"
            x: 40
            y: 20
            text: page.sections[sectionList.currentIndex] ? page.sections[sectionList.currentIndex].label : ""
            font.family: "Roboto"
            font.bold: true
            font.pixelSize: 24
            color: "#54565B"
        }

        FocusScope {
            id: panelStack
            anchors.fill: parent
            anchors.margins: 40
            anchors.topMargin: 80

            Component.onCompleted: {
                var created = []
                for (var i = 0; i < page.sections.length; ++i) {
                    var panel = ComponentFactory.create(panelStack, page.sections[i].url)
                    if (panel) {
                        panel.objectName = "panel" + i
                        panel.width = Qt.binding(function() { return panelStack.width })
                        panel.height = Qt.binding(function() { return panelStack.height })
                        panel.visible = Qt.binding((function(n) {
                            return function() { return sectionList.currentIndex === n }
                        })(i))
                    }
                    created.push(panel)
                }
                page.panels = created
            }
        }
    }
}
