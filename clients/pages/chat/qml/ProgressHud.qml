// The chat's progress dialog: a white card with a spinner and the current step, over the
// screen; neither a tap outside nor Escape closes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

Popup {
    id: hud
    objectName: "progressHud"
    property string text

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    padding: 24
    width: Math.max(160, Math.min(label.implicitWidth + 48, parent ? parent.width - 64 : 300))

    background: Rectangle {
        radius: 14
        color: "white"
    }
    contentItem: ColumnLayout {
        spacing: 14
        Spinner {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            stroke: 3
        }
        UiText {
            id: label
            objectName: "progressHudText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: hud.text
        }
    }
}
