import QtQuick 2.12

// The page transitions of the application's stacks: the entering page grows from 1.25 and fades
// in, the leaving page shrinks to 0.75 and fades out, 200 ms each, in parallel.
QtObject {
    readonly property Transition enter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "scale"; from: 1.25; to: 1; duration: 200 }
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
        }
    }
    readonly property Transition exit: Transition {
        ParallelAnimation {
            NumberAnimation { property: "scale"; from: 1; to: 0.75; duration: 200 }
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 }
        }
    }
}
