import QtQuick 2.12

// The kit's label: body text in the secondary colour. Texts that come from the network are shown
// as plain text so that a name like "<b>x</b>" is never read as markup.
Text {
    font.family: "Roboto"
    font.styleName: "Regular"
    font.pixelSize: 12
    color: "#72777B"
    textFormat: Text.PlainText
}
