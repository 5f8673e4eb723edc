import QtQuick 2.12

// The contact list of the home page's side column (its own change fills it in).
PlaceholderPane {
    title: "Contacts"
    text: "Your contacts will appear here"
    iconSource: "qrc:/icons/contacts.svg"
}
