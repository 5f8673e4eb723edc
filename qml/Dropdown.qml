import QtQuick 2.12
import QtQuick.Controls 2.12

// A drop-down list in the kit's light style.
ComboBox {
    id: box

    property string description

    implicitWidth: 200
    implicitHeight: 40
    padding: 4
    leftPadding: 12
    font.family: "Roboto"
    font.styleName: "Regular"
    font.pixelSize: 14
    hoverEnabled: true

    Accessible.role: Accessible.ComboBox
    Accessible.name: box.description
    Accessible.description: box.description

    contentItem: Text {
        leftPadding: 0
        rightPadding: box.indicator.width + 8
        text: box.displayText
        font: box.font
        color: "#54565B"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }

    indicator: Icon {
        x: box.width - width - 12
        y: (box.height - height) / 2
        width: 16
        height: 16
        imageSource: "qrc:/icons/dropdown-arrow.svg"
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 40
        radius: 4
        color: "#F6F6F8"
        border.width: box.hovered || box.popup.visible ? 1 : 0
        border.color: "#B0B3B5"
    }

    delegate: ItemDelegate {
        width: box.width
        highlighted: box.highlightedIndex === index
        hoverEnabled: true
        contentItem: Text {
            text: box.textRole ? (Array.isArray(box.model) ? modelData[box.textRole] : model[box.textRole]) : modelData
            font: box.font
            color: "#54565B"
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        background: Rectangle {
            color: parent.down ? "#04ECD5" : parent.highlighted || parent.hovered ? "#F3F3F6" : "white"
        }
        Accessible.name: contentItem.text
    }

    popup: Popup {
        y: box.height - 4
        width: box.width
        implicitHeight: Math.min(contentItem.implicitHeight + 2, 300)
        padding: 1

        onOpened: {
            if (box.currentIndex >= 0) {
                list.currentIndex = box.currentIndex
                list.forceActiveFocus()
            }
        }
        onClosed: box.forceActiveFocus()

        contentItem: ListView {
            id: list
            clip: true
            implicitHeight: contentHeight
            model: box.popup.visible ? box.delegateModel : null
            currentIndex: box.highlightedIndex
            keyNavigationEnabled: true
            ScrollIndicator.vertical: ScrollIndicator {}
            Accessible.role: Accessible.List
            Accessible.name: box.description
        }

        background: Rectangle {
            color: "white"
            border.width: 1
            border.color: "#B0B3B5"
        }
    }
}
