import QtQuick 2.12

// The settings page (its own change fills it in).
PlaceholderPane {
    title: "Settings"
    text: "Audio, video, network and general settings"
    iconSource: "qrc:/icons/settings.svg"
    color: "#FAFAFC"
}
