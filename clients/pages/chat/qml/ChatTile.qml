// One row of the chat home's list: a leading picture, a title, a one-line preview, and at the
// right the unread badge or, when there is nothing unread and `arrow` is set, a forward arrow.
import QtQuick
import QtQuick.Layouts
import ".."

Rectangle {
    id: tile
    property string title
    property string preview
    property string badge
    property bool arrow: true
    default property alias leading: picture.data
    signal tapped()

    height: 72
    color: area.pressed ? "#F2F4F5" : "white"

    RowLayout {
        anchors { fill: parent; leftMargin: 16; rightMargin: 16 }
        spacing: 12
        Item {
            id: picture
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            UiText {
                objectName: "tileTitle"
                Layout.fillWidth: true
                text: tile.title
                elide: Text.ElideRight
                font.pixelSize: 16
                font.bold: true
            }
            UiText {
                objectName: "tilePreview"
                Layout.fillWidth: true
                text: tile.preview
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "#8A979C"
                font.pixelSize: 13
            }
        }
        UnreadBadge {
            objectName: "tileBadge"
            visible: tile.badge !== ""
            text: tile.badge
        }
        Icon {
            visible: tile.badge === "" && tile.arrow
            icon: "\ue5cc"
            color: "#B0BEC5"
        }
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 72 }
        height: 1
        color: "#EEF1F2"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: tile.tapped()
    }
}
