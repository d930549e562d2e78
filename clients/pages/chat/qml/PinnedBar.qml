// The pinned messages of the loaded list, newest first, above it on pale yellow; a tap on a
// row scrolls to that message. Takes no space when nothing is pinned.
import QtQuick
import QtQuick.Layouts
import ".."

Rectangle {
    id: bar
    objectName: "pinnedBar"
    property var rows: []
    signal rowTapped(string messageId)

    visible: rows.length > 0
    height: visible ? Math.min(list.contentHeight, 156) : 0
    color: "#FFF8E1"

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        model: bar.rows
        delegate: Item {
            objectName: "pinnedRow" + index
            width: list.width
            height: rowContent.implicitHeight + 16
            RowLayout {
                id: rowContent
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 12; rightMargin: 12 }
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignTop
                    icon: "\uf10d"
                    size: 18
                    color: "#FFB300"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    UiText {
                        Layout.fillWidth: true
                        text: modelData.nickname
                        elide: Text.ElideRight
                        color: app.brand
                        font.pixelSize: 12
                        font.bold: true
                    }
                    UiText {
                        Layout.fillWidth: true
                        text: modelData.text
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 13
                    }
                }
            }
            Rectangle {
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 1
                color: "#FFECB3"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: bar.rowTapped(modelData.messageId)
            }
        }
    }
}
