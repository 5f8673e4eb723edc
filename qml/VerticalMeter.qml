import QtQuick 2.12
import QtGraphicalEffects 1.0
import Tallowmere 2.0

// A vertical level meter for the mixer strips. Hand `instance` to whoever feeds the meter.
Rectangle {
    id: root

    readonly property VolumeMeterItem instance: meter

    radius: 4
    color: "white"
    opacity: 0.75

    VolumeMeterItem {
        id: meter
        anchors.fill: parent
        orientation: VolumeMeterItem.Vertical
        visible: false
    }

    Rectangle {
        id: shape
        anchors.fill: parent
        radius: root.radius
        visible: false
    }

    OpacityMask {
        anchors.fill: parent
        source: meter
        maskSource: shape
    }
}
