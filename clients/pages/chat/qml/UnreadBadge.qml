// The number of unread messages in a red pill ("99+" above 99).
import QtQuick
import ".."

Rectangle {
    property string text
    height: 20
    width: Math.max(20, label.implicitWidth + 12)
    radius: 10
    color: "#FF3B30"
    UiText {
        id: label
        anchors.centerIn: parent
        text: parent.text
        color: "white"
        font.pixelSize: 11
        font.bold: true
    }
}
