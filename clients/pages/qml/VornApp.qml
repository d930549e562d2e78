// The application shell: the home screen at the bottom of a stack of pages, the dialogs and
// the snack bar above them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "chat"

Item {
    id: root
    objectName: "vornApp"
    anchors.fill: parent
    Material.theme: Material.Light
    Material.accent: app.brand
    Material.primary: app.brand

    Rectangle { anchors.fill: parent; color: "white" }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: VpnHomePage {}
    }

    Component {
        id: errorDialog
        ErrorDialog {}
    }
    Component {
        id: updateDialog
        UpdateDialog {}
    }
    Component {
        id: locationsPage
        VpnLocationsPage { onClose: stack.pop() }
    }
    Component {
        id: settingsPage
        SettingsPopupView { onClose: stack.pop() }
    }
    Component {
        id: supportPage
        ChatHomePage {
            onBack: {
                stack.pop()
                app.home.onSupportClosed()
            }
        }
    }

    Connections {
        target: app.home
        function onDialogRequested(config) {
            errorDialog.createObject(root, { config: config }).open()
        }
        function onSnackBarRequested(text) { snackBar.show(text) }
        function onSupportRequested() { stack.push(supportPage) }
        function onLocationsRequested() { stack.push(locationsPage) }
        function onSettingsRequested() { stack.push(settingsPage) }
        function onUpdateDialogRequested(info, dismissible) {
            var dialog = updateDialog.createObject(root, { info: info, dismissible: dismissible })
            dialog.open()
        }
    }

    ProgressOverlay {
        progress: app.home.update.progress
        text: app.home.update.overlayText
        visible: app.home.update.overlayVisible
    }

    SnackBar {
        id: snackBar
        z: 10
        duration: app.home.snackBarMs
    }
}
