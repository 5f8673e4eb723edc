import QtQuick 2.12
import Tallowmere 2.0
Rectangle {
    color: "white"
    VideoScreenItem { objectName: "item"; x: 10; y: 10; width: 300; height: 200 }
}
