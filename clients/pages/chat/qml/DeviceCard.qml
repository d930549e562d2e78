// One device of a chat user: platform, model, versions, VPN state, network facts, its id and
// its latest latency results as chips.
import QtQuick
import QtQuick.Layouts
import ".."

Rectangle {
    id: card
    property var device
    implicitHeight: content.implicitHeight + 32
    radius: 14
    color: "white"

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                color: "#E8FBF8"
                Icon {
                    objectName: "platformIcon"
                    anchors.centerIn: parent
                    icon: device.icon
                    color: app.brand
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                UiText {
                    objectName: "deviceTitle"
                    Layout.fillWidth: true
                    text: device.title
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    font.bold: true
                }
                UiText {
                    objectName: "deviceSubtitle"
                    Layout.fillWidth: true
                    text: device.subtitle
                    elide: Text.ElideRight
                    color: "#8A979C"
                    font.pixelSize: 12
                }
            }
            Rectangle {
                objectName: "vpnDot"
                Layout.preferredWidth: 10
                Layout.preferredHeight: 10
                radius: 5
                color: device.connected ? "#4CAF50" : "#D5DBDE"
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: vpnLine.implicitHeight + 16
            radius: 8
            color: device.connected ? "#E8F5E9" : "#F5F7F8"
            UiText {
                id: vpnLine
                objectName: "vpnLine"
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                text: device.vpnText
                wrapMode: Text.Wrap
                color: device.connected ? "#2E7D32" : "#8A979C"
                font.pixelSize: 13
            }
        }

        // Facts, each with an icon, a caption 48 pixels wide and a selectable value.
        Repeater {
            model: device.rows
            delegate: Item {
                objectName: "infoRow_" + modelData.caption
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(20, value.implicitHeight)
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    icon: modelData.icon
                    size: 16
                    color: "#8A979C"
                }
                UiText {
                    x: 24
                    width: 48
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.caption
                    color: "#8A979C"
                    font.pixelSize: 12
                }
                TextEdit {
                    id: value
                    x: 76
                    width: parent.width - 76
                    anchors.verticalCenter: parent.verticalCenter
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    text: modelData.value
                    color: "#1F2A2E"
                    font.pixelSize: 13
                }
            }
        }

        Item {
            objectName: "deviceIdRow"
            visible: device.deviceId !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(18, idValue.implicitHeight)
            UiText {
                x: 24
                anchors.verticalCenter: parent.verticalCenter
                text: "ID"
                color: "#8A979C"
                font.pixelSize: 12
            }
            TextEdit {
                id: idValue
                x: 76
                width: parent.width - 76
                anchors.verticalCenter: parent.verticalCenter
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                text: device.deviceId
                color: "#5F6B70"
                font.family: "monospace"
                font.pixelSize: 11
            }
        }

        Rectangle {
            objectName: "speedTests"
            visible: device.chips.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: speeds.implicitHeight + 20
            radius: 8
            color: "#F5F7F8"
            ColumnLayout {
                id: speeds
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 10 }
                spacing: 8
                RowLayout {
                    spacing: 6
                    Icon {
                        icon: "\ue9e4"
                        size: 16
                        color: "#5F6B70"
                    }
                    UiText {
                        objectName: "speedHeader"
                        text: device.speedHeader
                        color: "#5F6B70"
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: device.chips
                        delegate: Rectangle {
                            objectName: "speedChip"
                            width: chipText.implicitWidth + 14
                            height: 24
                            radius: 12
                            color: Qt.rgba(modelData.color.r, modelData.color.g, modelData.color.b, 0.12 * modelData.color.a)
                            border.color: modelData.color
                            UiText {
                                id: chipText
                                anchors.centerIn: parent
                                text: modelData.text
                                color: modelData.color
                                font.pixelSize: 11
                            }
                        }
                    }
                }
            }
        }
    }
}
