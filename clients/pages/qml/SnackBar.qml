// A short message at the bottom of the screen on the brand colour.
import QtQuick

Rectangle {
    id: bar
    objectName: "snackBar"
    property int duration: 1000

    function show(message) {
        label.text = message
        opacity = 1
        hide.restart()
    }

    anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 12 }
    height: label.implicitHeight + 28
    radius: 8
    color: app.brand
    opacity: 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 150 } }

    UiText {
        id: label
        objectName: "snackBarText"
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
        color: "white"
        wrapMode: Text.Wrap
        font.pixelSize: 14
    }
    Timer {
        id: hide
        interval: bar.duration
        onTriggered: bar.opacity = 0
    }
}
