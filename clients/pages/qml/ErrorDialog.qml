// A connection error dialog from the home state's record: content that scrolls when long,
// the additional information, the antivirus notice, and the buttons whose actions the state
// runs after the dialog has closed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

PlainDialog {
    id: dialog
    objectName: "errorDialog"
    property var config: ({})
    property bool answered: false

    title: config.title || ""
    dismissible: config.dismissible === true
    buttons: config.actions || []

    onButtonPressed: (index) => {
        answered = true
        app.home.runDialogAction(config.id, index)
    }
    onClosed: {
        if (!answered) app.home.dialogClosed(config.id)
        destroy()
    }

    ScrollView {
        id: scroller
        objectName: "errorDialogScroller"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(inner.implicitHeight, dialog.parent ? dialog.parent.height * 0.55 : 400)
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            id: inner
            width: scroller.availableWidth
            spacing: 10
            UiText {
                objectName: "errorDialogContent"
                Layout.fillWidth: true
                // The provider's reasons name files: their names stay whole on a line.
                text: app.withPathBreaks(dialog.config.content || "")
                wrapMode: Text.Wrap
                color: "#33403F"
            }
            UiText {
                objectName: "errorDialogAdditional"
                Layout.fillWidth: true
                visible: text !== ""
                text: app.withPathBreaks(dialog.config.additionalInformation || "")
                wrapMode: Text.Wrap
                color: "#7C898E"
                font.pixelSize: 12
            }
            Rectangle {
                objectName: "antivirusNotice"
                Layout.fillWidth: true
                visible: dialog.config.antivirusNotice === true
                implicitHeight: notice.implicitHeight + 20
                radius: 10
                color: "#FFF4E5"
                border.color: "#FFD8A8"
                RowLayout {
                    id: notice
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                    spacing: 8
                    Icon {
                        Layout.alignment: Qt.AlignTop
                        icon: "\ue88e"
                        size: 18
                        color: "#F08C00"
                    }
                    UiText {
                        Layout.fillWidth: true
                        text: app.t("antivirusNotice")
                        wrapMode: Text.Wrap
                        color: "#B35C00"
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
