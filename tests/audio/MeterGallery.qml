import QtQuick 2.12
import "qrc:/qml"

// The meters as the pages use them, for the screenshot test.
Item {
    width: 520
    height: 260

    VolumeMeter {
        objectName: "horizontal"
        x: 20
        y: 20
        width: 480
    }

    Row {
        x: 20
        y: 90
        spacing: 20

        VerticalMeter { objectName: "vertical1"; width: 20; height: 150 }
        VerticalMeter { objectName: "vertical2"; width: 20; height: 150 }
        VerticalMeter { objectName: "vertical3"; width: 20; height: 150 }
    }
}
