import QtQuick 2.12
import QtGraphicalEffects 1.0
import Tallowmere 2.0

// A horizontal level meter with its dB scale. Hand `instance` to whoever feeds the meter.
Column {
    id: root

    readonly property VolumeMeterItem instance: meter

    // Position of a level in dB along the meter, as a fraction of its width.
    function fraction(db) {
        return (db + 70) / 70
    }

    Item {
        width: root.width
        height: 25

        VolumeMeterItem {
            id: meter
            anchors.fill: parent
            orientation: VolumeMeterItem.Horizontal
            visible: false
        }

        Rectangle {
            id: shape
            anchors.fill: parent
            radius: 4
            visible: false
        }

        OpacityMask {
            anchors.fill: parent
            source: meter
            maskSource: shape
        }
    }

    Item {
        width: root.width
        height: 20

        Canvas {
            id: scale
            // Drawn at twice the size and shown at half scale, so the small labels stay crisp.
            width: parent.width * 2
            height: parent.height * 2
            transform: Scale { xScale: 0.5; yScale: 0.5 }
            renderTarget: Canvas.Image

            onWidthChanged: requestPaint()
            onPaint: {
                var ctx = getContext("2d")
                var w = width
                var h = height
                ctx.reset()
                ctx.clearRect(0, 0, w, h)
                ctx.fillStyle = "#424242"
                ctx.strokeStyle = "#424242"
                ctx.lineWidth = 2
                ctx.font = "18px \"Roboto Mono\""
                ctx.textBaseline = "bottom"
                var marks = [-70, -60, -54, -48, -42, -36, -30, -24, -18, -12, -6, 0]
                var bare = [-70, -54, -42, -30, -18, -6]
                for (var i = 0; i < marks.length; ++i) {
                    var db = marks[i]
                    var x = Math.min(Math.max(root.fraction(db) * w, 1), w - 1)
                    var labelled = bare.indexOf(db) < 0
                    ctx.beginPath()
                    ctx.moveTo(x, 0)
                    ctx.lineTo(x, labelled ? h / 16 : h / 8)
                    ctx.stroke()
                    if (labelled) {
                        // Centred on its mark; the 0 dB label ends at its mark.
                        ctx.textAlign = db === 0 ? "right" : "center"
                        ctx.fillText(db + "dB", db === 0 ? w : x, h)
                    }
                }
            }
        }
    }
}
