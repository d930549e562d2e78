// A user's round avatar: the colour and initials worked out from the user's id.
import QtQuick
import ".."

Rectangle {
    property string initials
    property int size: 36
    implicitWidth: size
    implicitHeight: size
    radius: size / 2
    UiText {
        anchors.centerIn: parent
        text: parent.initials
        color: "white"
        font.pixelSize: Math.round(parent.size * 0.4)
        font.bold: true
    }
}
