import QtQuick 2.12

// A field of the login forms: dark fill, white text and placeholder.
TextInputField {
    implicitHeight: 40
    isSquare: true
    radius: 4
    fillColor: "#424548"
    color: "white"
    font.pixelSize: 15
}
