import QtQuick 2.12

// The service's notification list in the home page's side column (its own change fills it in).
PlaceholderPane {
    title: "Notifications"
    text: "You have no notifications"
    iconSource: "qrc:/icons/bell.svg"
}
