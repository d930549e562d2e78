// The file picker and the save dialog over the whole window: the folder shown (with a way
// up), one row per entry with its name and, under it, its size and time, and for saving the
// name to save as. Everything it shows and does comes from the picker's state (`picker`).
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

    Connections {
        target: sheet.picker
        function onOpenChanged() {
            if (sheet.picker.open) sheet.open()
            else sheet.close()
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
                Item {
                    objectName: "pickerUp"
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    opacity: sheet.picker.canGoUp ? 1 : 0.35
                    Icon {
                        anchors.centerIn: parent
                        icon: "\ue5d8"
                        size: 20
                        color: "#4A5A60"
                    }
                    MouseArea {
                        id: upArea
                        anchors.fill: parent
                        enabled: sheet.picker.canGoUp
                        hoverEnabled: true
                        onClicked: sheet.picker.up()
                    }
                    ToolTip.visible: upArea.containsMouse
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
            delegate: Rectangle {
                required property int index
                required property string name
                required property bool isFolder
                required property string detail
                objectName: "pickerEntry_" + name
                width: ListView.view.width
                height: 60
                color: entryArea.pressed ? "#E8EDEF" : "white"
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
                    onClicked: sheet.picker.activate(index)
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
