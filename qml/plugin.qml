import QtQuick 2.12

// The root of the window: the main view filling it.
MainView {
    anchors.fill: parent
}
