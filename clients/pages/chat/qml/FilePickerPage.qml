// The file picker and the save dialog over the whole window: the folder shown (with a way
// up), one row per entry with its name and, under it, its size and time, and for saving the
// name to save as. Everything it shows and does comes from the picker's state (`picker`).
// From the keyboard: the list (the picker's focus) moves its current row with the arrows and
// opens it with Enter; Backspace in the list, or Alt+Up anywhere, goes up; Tab reaches the up
// button, the list, the name and Save; the save dialog opens with the name to edit; Escape
// cancels.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import ".."

Popup {
    id: sheet
    property var picker

    parent: Overlay.overlay
    modal: true
    focus: true
    x: 0
    y: 0
    width: parent ? parent.width : 390
    height: parent ? parent.height : 760
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: picker.cancel()
    onOpened: {
        if (sheet.picker.saving) nameField.forceActiveFocus()
        else list.forceActiveFocus()
    }

    function goUp() {
        if (sheet.picker.canGoUp) sheet.picker.up()
    }
    function isGoUpKey(event) {
        return event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier)
    }

    Connections {
        target: sheet.picker
        function onOpenChanged() {
            if (sheet.picker.open) sheet.open()
            else sheet.close()
        }
        function onFolderChanged() {
            list.currentIndex = 0
            list.positionViewAtBeginning()
        }
        function onReplaceAsked(name) {
            replaceDialog.text = app.t("chat_replaceFile", { name: name })
            replaceDialog.buttons = [{ label: app.t("cancel"), primary: false }, { label: app.t("chat_replace"), primary: true }]
            replaceDialog.open()
        }
    }

    background: Rectangle { color: "#F2F4F5" }

    contentItem: Item {
        objectName: "filePicker"
        Keys.onPressed: function(event) {
            if (sheet.isGoUpKey(event)) {
                sheet.goUp()
                event.accepted = true
            }
        }

        ChatTitleBar {
            id: titleBar
            anchors { left: parent.left; right: parent.right; top: parent.top }
            title: sheet.picker.saving ? app.t("chat_saveFileAs") : app.t("chat_pickFile")
            onBack: sheet.picker.cancel()
        }

        // The folder shown, its end kept in view, and the way up.
        Rectangle {
            id: folderBar
            anchors { left: parent.left; right: parent.right; top: titleBar.bottom }
            height: 44
            color: "white"
            RowLayout {
                anchors { fill: parent; leftMargin: 4; rightMargin: 16 }
                spacing: 4
                ToolButton {
                    id: upButton
                    objectName: "pickerUp"
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    enabled: sheet.picker.canGoUp
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: app.t("chat_parentFolder")
                    contentItem: Icon {
                        icon: "\ue5d8"
                        size: 20
                        color: "#4A5A60"
                        opacity: upButton.enabled ? 1 : 0.35
                    }
                    onClicked: sheet.goUp()
                    Keys.onReturnPressed: sheet.goUp()
                    Keys.onEnterPressed: sheet.goUp()
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.delay: 600
                    ToolTip.text: app.t("chat_parentFolder")
                }
                UiText {
                    objectName: "pickerFolder"
                    Layout.fillWidth: true
                    text: sheet.picker.folder
                    elide: Text.ElideLeft
                    color: "#5F6B70"
                    font.pixelSize: 13
                }
            }
            Rectangle {
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 1
                color: "#E3E8EA"
            }
        }

        ListView {
            id: list
            objectName: "pickerList"
            anchors { left: parent.left; right: parent.right; top: folderBar.bottom; bottom: saveBar.top }
            clip: true
            model: sheet.picker.entries
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: true
            keyNavigationEnabled: true
            highlightMoveDuration: 0
            Keys.onReturnPressed: activateCurrent()
            Keys.onEnterPressed: activateCurrent()
            // Before the list's own keys, which would take Alt+Up as Up.
            Keys.onPressed: function(event) {
                if (event.key === Qt.Key_Backspace || sheet.isGoUpKey(event)) {
                    sheet.goUp()
                    event.accepted = true
                }
            }
            function activateCurrent() {
                if (currentIndex >= 0 && currentIndex < count) sheet.picker.activate(currentIndex)
            }
            delegate: Rectangle {
                id: entry
                required property int index
                required property string name
                required property bool isFolder
                required property string detail
                // The row the keys act on, shown while the list has the keyboard.
                readonly property bool keyed: ListView.isCurrentItem && ListView.view.activeFocus
                objectName: "pickerEntry_" + name
                width: ListView.view.width
                height: 60
                color: entryArea.pressed ? "#E8EDEF" : keyed ? "#E3F8F5" : "white"
                Rectangle {
                    objectName: "pickerCurrent"
                    visible: entry.keyed
                    anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
                    width: 3
                    color: app.brand
                }
                RowLayout {
                    anchors { fill: parent; leftMargin: 16; rightMargin: 16 }
                    spacing: 14
                    Icon {
                        icon: isFolder ? "\ue2c7" : "\ue24d"
                        color: isFolder ? app.brand : "#8A979C"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        UiText {
                            Layout.fillWidth: true
                            text: name
                            elide: Text.ElideMiddle
                            font.pixelSize: 15
                        }
                        UiText {
                            Layout.fillWidth: true
                            text: detail
                            elide: Text.ElideRight
                            color: "#8A979C"
                            font.pixelSize: 12
                        }
                    }
                }
                Rectangle {
                    anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 54 }
                    height: 1
                    color: "#EEF1F2"
                }
                MouseArea {
                    id: entryArea
                    anchors.fill: parent
                    onClicked: sheet.picker.activate(entry.index)
                }
            }
        }

        UiText {
            objectName: "pickerEmpty"
            anchors.centerIn: list
            width: list.width - 48
            visible: list.count === 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: sheet.picker.readable ? app.t("chat_folderEmpty") : app.t("chat_folderUnreadable")
            color: "#8A979C"
        }

        // The name to save as, and Save.
        Rectangle {
            id: saveBar
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            visible: sheet.picker.saving
            height: visible ? 68 : 0
            color: "white"
            Rectangle {
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: 1
                color: "#E3E8EA"
            }
            RowLayout {
                anchors { fill: parent; leftMargin: 16; rightMargin: 12 }
                spacing: 8
                TextField {
                    id: nameField
                    objectName: "pickerFileName"
                    Layout.fillWidth: true
                    placeholderText: app.t("chat_fileName")
                    text: sheet.picker.fileName
                    selectByMouse: true
                    font.pixelSize: 15
                    onTextEdited: sheet.picker.fileName = text
                    onAccepted: sheet.picker.save()
                }
                Button {
                    objectName: "pickerSave"
                    enabled: sheet.picker.canSave
                    highlighted: true
                    Material.background: app.brand
                    onClicked: sheet.picker.save()
                    contentItem: UiText {
                        text: app.t("chat_save")
                        color: "white"
                        font.pixelSize: 15
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }

    PlainDialog {
        id: replaceDialog
        objectName: "replaceDialog"
        property alias text: replaceText.text
        title: sheet.picker.fileName
        UiText {
            id: replaceText
            objectName: "replaceText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        onButtonPressed: function(index) { if (index === 1) sheet.picker.replace() }
    }
}
