import QtQuick 2.12
import "qrc:/qml"

// The kit's widgets side by side, for the screenshot walk-through.
Rectangle {
    width: 960
    height: 420
    color: "white"

    FontLoader { source: "qrc:/fonts/Roboto-Regular.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Medium.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Bold.ttf" }
    FontLoader { source: "qrc:/fonts/Roboto-Light.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Regular.ttf" }
    FontLoader { source: "qrc:/fonts/RobotoMono-Medium.ttf" }

    Column {
        x: 40
        y: 30
        spacing: 24

        Row {
            spacing: 20
            RoundedButton { text: "Primary" }
            RoundedButton { text: "Cancel"; color: "transparent"; border.color: "black" }
            RoundedButton { text: "Delete"; color: "red"; textColor: "white" }
            RoundedButton { text: "Disabled"; enabled: false }
            IconButton { imageSource: "qrc:/icons/settings.svg" }
            IconButton { imageSource: "qrc:/icons/bell.svg"; checkable: true; checked: true }
        }

        Row {
            spacing: 28
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/contacts.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/bell.svg"; badge: 3 }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/settings.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/folder.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/logout.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/warning.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/trash.svg" }
            Icon { width: 28; height: 28; imageSource: "qrc:/icons/arrow.svg" }
            Badge { width: 24; height: 24; text: "7" }
        }

        Row {
            spacing: 20
            TextInputField { width: 260; height: 40; isSquare: true; radius: 4; placeholder: "enter friend email address" }
            TextInputField { width: 260; height: 40; isLine: true; text: "Underlined field" }
        }

        Row {
            spacing: 30
            Dropdown { width: 240; model: ["Built-in Output", "USB Audio Interface", "Headphones"]; description: "Output device" }
            ToggleSwitch { checked: true; text: "On" }
            ToggleSwitch { checked: false; text: "Off" }
            Rectangle {
                width: 56; height: 56; radius: 6; color: "#54565B"
                WaitingIndicator { running: true }
            }
        }

        Row {
            spacing: 24
            ProfilePicture { width: 64; height: 64; name: "Ann Lee"; showStatus: true; online: true }
            ProfilePicture { width: 64; height: 64; name: "bob marley"; showStatus: true; inSession: true }
            ProfilePicture { width: 64; height: 64; name: "Cy"; showStatus: true }
            TextLabel { text: "A TextLabel in the secondary colour"; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
