// The chat screens' title bar: a back button, the title (and an optional line under it) and
// room for buttons at the right.
import QtQuick
import QtQuick.Layouts
import ".."

Rectangle {
    id: bar
    property string title
    property string subtitle
    default property alias actions: trailing.data
    signal back()

    height: 56
    color: "white"

    RowLayout {
        anchors { fill: parent; leftMargin: 4; rightMargin: 8 }
        spacing: 4
        Item {
            objectName: "chatBack"
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Icon {
                anchors.centerIn: parent
                icon: "\ue5c4"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: bar.back()
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            UiText {
                objectName: "chatTitle"
                Layout.fillWidth: true
                text: bar.title
                elide: Text.ElideRight
                font.pixelSize: 18
                font.bold: true
            }
            UiText {
                objectName: "chatSubtitle"
                Layout.fillWidth: true
                visible: bar.subtitle !== ""
                text: bar.subtitle
                elide: Text.ElideRight
                color: "#8A979C"
                font.pixelSize: 12
            }
        }
        Row {
            id: trailing
            Layout.alignment: Qt.AlignVCenter
            spacing: 4
        }
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: "#E3E8EA"
    }
}
