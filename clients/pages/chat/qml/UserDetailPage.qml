// What the service knows of one chat user, for support staff: the profile header and one
// card per device. Display only.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

Item {
    id: page
    objectName: "userDetailPage"
    property var detail
    signal closed()
    StackView.onRemoved: page.closed()

    Rectangle { anchors.fill: parent; color: "#F2F4F5" }

    ChatTitleBar {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        title: app.t("profile_title")
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: flick
        objectName: "userDetailScroller"
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 12
            y: 12
            width: flick.width - 24
            spacing: 12

            // The profile header.
            Rectangle {
                objectName: "profileHeader"
                Layout.fillWidth: true
                Layout.preferredHeight: header.implicitHeight + 40
                radius: 14
                color: "white"
                Column {
                    id: header
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
                    spacing: 10
                    ChatAvatar {
                        anchors.horizontalCenter: parent.horizontalCenter
                        size: 72
                        color: detail.avatarColor
                        initials: detail.avatarInitials
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        TextEdit {
                            objectName: "profileUserId"
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, header.width - (adminBadge.visible ? adminBadge.width + 8 : 0))
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.WrapAnywhere
                            text: detail.userId
                            color: "#1F2A2E"
                            font.pixelSize: 20
                            font.bold: true
                        }
                        Rectangle {
                            id: adminBadge
                            objectName: "profileAdminBadge"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: detail.isAdmin
                            width: adminText.implicitWidth + 14
                            height: 22
                            radius: 11
                            color: "#FF9800"
                            UiText {
                                id: adminText
                                anchors.centerIn: parent
                                text: "Admin"
                                color: "white"
                                font.pixelSize: 12
                                font.bold: true
                            }
                        }
                    }
                    // Two figures side by side, each over its caption.
                    Row {
                        width: parent.width
                        topPadding: 6
                        Repeater {
                            model: [
                                { value: detail.firstUsed, caption: app.t("profile_firstUsed"), name: "firstUsed" },
                                { value: "" + detail.deviceCount, caption: app.t("profile_devices"), name: "deviceCount" }
                            ]
                            delegate: Column {
                                width: header.width / 2
                                spacing: 2
                                UiText {
                                    objectName: "profile_" + modelData.name
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: modelData.value
                                    elide: Text.ElideRight
                                    font.pixelSize: 17
                                    font.bold: true
                                }
                                UiText {
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: modelData.caption
                                    elide: Text.ElideRight
                                    color: "#8A979C"
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }

            // The devices.
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 6
                Icon {
                    icon: "\ue1b1"
                    size: 20
                    color: "#5F6B70"
                }
                UiText {
                    objectName: "devicesHeader"
                    Layout.fillWidth: true
                    text: detail.devicesHeader
                    font.pixelSize: 15
                    font.bold: true
                }
            }
            Rectangle {
                objectName: "noDevices"
                visible: detail.deviceCount === 0
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                radius: 14
                color: "white"
                UiText {
                    anchors.centerIn: parent
                    text: app.t("profile_noDevices")
                    color: "#8A979C"
                }
            }
            Repeater {
                model: detail.devices
                delegate: DeviceCard {
                    objectName: "deviceCard" + index
                    Layout.fillWidth: true
                    device: modelData
                }
            }
        }
    }
}
