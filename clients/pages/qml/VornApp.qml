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
    }

    SnackBar {
        id: snackBar
        z: 10
        duration: app.home.snackBarMs
    }
}
