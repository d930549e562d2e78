// A newer version: its change log, "later" unless the update is forced, and "update now",
// which starts the download behind the progress overlay.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

PlainDialog {
    id: dialog
    objectName: "updateDialog"
    property var info: ({})

    title: app.t("newVersionAvailable", { version: info.version || "" })
    buttons: info.forceUpdate ? [{ label: app.t("updateNow"), primary: true }]
                              : [{ label: app.t("later"), primary: false }, { label: app.t("updateNow"), primary: true }]
    onButtonPressed: (index) => {
        if (index === buttons.length - 1) app.home.update.startUpdate(info)
    }
    onClosed: destroy()

    ScrollView {
        id: scroller
        objectName: "changelogScroller"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(changelog.implicitHeight, dialog.parent ? dialog.parent.height * 0.5 : 360)
        contentWidth: availableWidth
        clip: true
        UiText {
            id: changelog
            objectName: "changelog"
            width: scroller.availableWidth
            text: dialog.info.changelog || ""
            wrapMode: Text.Wrap
            color: "#33403F"
        }
    }
}
