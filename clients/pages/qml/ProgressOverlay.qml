// The modal loading overlay: a half-transparent black mask that takes every input, with a
// progress bar and its text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Popup {
    id: overlay
    objectName: "progressOverlay"
    property real progress: 0
    property string text

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 80 : 300, 300)
    padding: 20
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    background: Rectangle { radius: 14; color: "white" }

    contentItem: ColumnLayout {
        objectName: "progressOverlayBody"
        spacing: 14
        ProgressBar {
            objectName: "progressBar"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: overlay.progress
        }
        UiText {
            objectName: "progressText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: overlay.text
        }
    }
}
