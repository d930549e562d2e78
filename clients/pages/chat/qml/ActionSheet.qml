// A sheet from the bottom of the screen with one row per action; choosing one closes it and
// reports the action's name.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

Popup {
    id: sheet
    // [{action, text, icon, danger}]
    property var actions: []
    signal chosen(string action)

    parent: Overlay.overlay
    modal: true
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 390
    height: column.implicitHeight + topPadding + bottomPadding
    padding: 0
    topPadding: 8
    bottomPadding: 16
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape

    background: Rectangle {
        color: "white"
        radius: 16
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: 16
            color: "white"
        }
    }

    contentItem: ColumnLayout {
        id: column
        objectName: sheet.objectName
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            width: 36
            height: 4
            radius: 2
            color: "#D5DBDE"
        }
        Repeater {
            model: sheet.actions
            delegate: Rectangle {
                objectName: "action_" + modelData.action
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                color: area.pressed ? "#F2F4F5" : "white"
                RowLayout {
                    anchors { fill: parent; leftMargin: 20; rightMargin: 20 }
                    spacing: 16
                    Icon {
                        icon: modelData.icon
                        color: modelData.danger ? "#E53935" : "#4A5A60"
                    }
                    UiText {
                        Layout.fillWidth: true
                        text: modelData.text
                        elide: Text.ElideRight
                        color: modelData.danger ? "#E53935" : "#1F2A2E"
                        font.pixelSize: 16
                    }
                }
                MouseArea {
                    id: area
                    anchors.fill: parent
                    onClicked: {
                        sheet.close()
                        sheet.chosen(modelData.action)
                    }
                }
            }
        }
    }
}
