import QtQuick 2.12
import QtQuick.Controls 2.12

// Stands in for the contact picker in the session page's tests: the same properties and signals,
// nothing drawn.
Popup {
    property string title
    property string buttonOk: "CONFIRM"
    property var model: null
    property var selectedContact
    signal accepted()
    signal rejected()
    function accept() { accepted(); close() }
}
