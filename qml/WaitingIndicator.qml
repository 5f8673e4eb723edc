import QtQuick 2.12
import QtQuick.Controls 2.12

// A ring of six dots turning while something is under way.
BusyIndicator {
    id: indicator

    property color color: "white"

    width: 48
    height: 48
    anchors.centerIn: parent
    padding: 0
    opacity: running ? 1 : 0
    visible: opacity > 0

    Behavior on opacity {
        NumberAnimation { duration: 250 }
    }

    contentItem: Item {
        implicitWidth: 56
        implicitHeight: 56

        Item {
            id: ring
            width: 56
            height: 56
            anchors.centerIn: parent
            scale: Math.min(indicator.width, indicator.height) / 56

            RotationAnimator {
                target: ring
                running: indicator.visible && indicator.running
                from: 0
                to: 360
                loops: Animation.Infinite
                duration: 2000
            }

            Repeater {
                model: 6

                Rectangle {
                    x: ring.width / 2 - width / 2
                    y: ring.height / 2 - height / 2
                    width: 10
                    height: 10
                    radius: 5
                    color: indicator.color
                    opacity: 0.35 + 0.65 * (index + 1) / 6
                    transform: [
                        Translate { y: -ring.height / 2 + 5 },
                        Rotation {
                            angle: index / 6 * 360
                            origin.x: 5
                            origin.y: 5
                        }
                    ]
                }
            }
        }
    }
}
