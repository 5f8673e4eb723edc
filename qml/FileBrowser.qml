import QtQuick 2.12

// The recordings browser (its own change fills it in).
PlaceholderPane {
    title: "Recordings"
    text: "Recorded sessions will appear here"
    iconSource: "qrc:/icons/folder.svg"
    color: "#FAFAFC"
}
