// The screens' dialog: a title, free content and a row of text buttons, all in plain text.
// A dismissible dialog closes on a tap outside or Escape; any other closes only by its
// buttons.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Popup {
    id: dialog
    property string title
    property bool dismissible: true
    // [{label, primary}]
    property var buttons: []
    default property alias content: body.data
    signal buttonPressed(int index)

    parent: Overlay.overlay
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    padding: 0
    closePolicy: dismissible ? (Popup.CloseOnPressOutside | Popup.CloseOnEscape) : Popup.NoAutoClose

    background: Rectangle {
        radius: 16
        color: "white"
    }

    contentItem: ColumnLayout {
        // Tests find an open dialog by its name.
        objectName: dialog.objectName
        spacing: 0
        UiText {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 12
            text: dialog.title
            wrapMode: Text.Wrap
            font.pixelSize: 19
            font.bold: true
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 10
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.margins: 12
            Layout.topMargin: 12
            spacing: 4
            Repeater {
                model: dialog.buttons
                delegate: Button {
                    objectName: "dialogButton" + index
                    flat: true
                    contentItem: UiText {
                        text: modelData.label
                        color: modelData.primary ? app.brand : "#4A5A60"
                        font.pixelSize: 14
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: {
                        dialog.close()
                        dialog.buttonPressed(index)
                    }
                }
            }
        }
    }
}
