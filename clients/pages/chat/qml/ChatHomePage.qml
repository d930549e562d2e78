// The support chat's entry screen: a spinner while it finds out whether this device is
// registered, the connection-failed view, the registration form, or the profile card with
// the group room and the private chat (staff: every private room). Rooms open on the stack
// this page is on.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

Item {
    id: page
    objectName: "chatHomePage"
    signal back()

    readonly property var home: app.chat.createHome(page)

    Component.onCompleted: home.initState()
    Component.onDestruction: home.dispose()

    Rectangle { anchors.fill: parent; color: "white" }

    ChatTitleBar {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        title: app.t("chat_supportCenter")
        onBack: page.back()
    }

    Item {
        id: body
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }

        Spinner {
            objectName: "chatLoading"
            anchors.centerIn: parent
            width: 40
            height: 40
            visible: home.loading
        }

        ColumnLayout {
            objectName: "chatConnectionFailed"
            anchors.centerIn: parent
            width: parent.width - 64
            visible: !home.loading && home.error
            spacing: 12
            Icon {
                Layout.alignment: Qt.AlignHCenter
                icon: "\ue2c1"
                size: 64
                color: "#B0BEC5"
            }
            UiText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: app.t("chat_connectionFailed")
                font.pixelSize: 17
                font.bold: true
            }
            UiText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: app.t("chat_connectionFailedDesc")
                color: "#8A979C"
            }
        }

        Loader {
            anchors.fill: parent
            active: !home.loading && !home.error && !home.registered && home.registerForm !== null
            sourceComponent: ChatRegisterForm { form: home.registerForm }
        }

        Flickable {
            objectName: "chatRooms"
            anchors.fill: parent
            visible: !home.loading && !home.error && home.registered
            clip: true
            contentWidth: width
            contentHeight: rooms.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: rooms
                width: parent.width
                spacing: 0

                // The profile card.
                Item {
                    objectName: "chatProfileCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: card.implicitHeight + 44
                    Column {
                        id: card
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 24
                        spacing: 10
                        ChatAvatar {
                            anchors.horizontalCenter: parent.horizontalCenter
                            size: 64
                            color: home.avatarColor
                            initials: home.avatarInitials
                        }
                        Row {
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 8
                            UiText {
                                objectName: "chatUserId"
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, rooms.width - 32 - (adminBadge.visible ? adminBadge.width + 8 : 0))
                                text: home.userId
                                elide: Text.ElideRight
                                font.pixelSize: 18
                                font.bold: true
                            }
                            Rectangle {
                                id: adminBadge
                                objectName: "chatAdminBadge"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: home.isAdmin
                                width: adminText.implicitWidth + 14
                                height: 22
                                radius: 11
                                color: "#FF9800"
                                UiText {
                                    id: adminText
                                    anchors.centerIn: parent
                                    text: home.adminLabel
                                    color: "white"
                                    font.pixelSize: 12
                                    font.bold: true
                                }
                            }
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 8; color: "#F2F4F5" }

                ChatTile {
                    objectName: "chatGroupTile"
                    Layout.fillWidth: true
                    title: "VornVPN 用户群"
                    preview: home.groupPreview
                    badge: home.groupBadge
                    onTapped: home.openGroup()
                    Rectangle {
                        anchors.fill: parent
                        radius: 22
                        color: app.brand
                        Icon {
                            anchors.centerIn: parent
                            icon: "\ue7ef"
                            color: "white"
                        }
                    }
                }

                // An ordinary user's own support conversation.
                ChatTile {
                    objectName: "chatPrivateEntry"
                    Layout.fillWidth: true
                    visible: !home.isAdmin
                    title: app.t("chat_privateChat")
                    preview: home.privatePreview
                    badge: home.privateBadge
                    onTapped: home.openPrivateChat()
                    Rectangle {
                        anchors.fill: parent
                        radius: 22
                        color: "#E8FBF8"
                        Icon {
                            anchors.centerIn: parent
                            icon: "\uf0e2"
                            color: app.brand
                        }
                    }
                }

                // Staff: every private room, most unread first.
                UiText {
                    objectName: "chatPrivateHeader"
                    visible: home.isAdmin && home.privateRooms.length > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.topMargin: 16
                    Layout.bottomMargin: 8
                    text: home.privateHeader
                    color: "#8A979C"
                    font.pixelSize: 13
                    font.bold: true
                }
                Repeater {
                    model: home.isAdmin ? home.privateRooms : []
                    delegate: ChatTile {
                        objectName: "chatPrivateRoom" + index
                        Layout.fillWidth: true
                        title: modelData.name
                        preview: modelData.preview
                        badge: modelData.badge
                        arrow: false
                        onTapped: home.openPrivateRoom(index)
                        ChatAvatar {
                            anchors.fill: parent
                            size: 44
                            color: modelData.color
                            initials: modelData.initials
                        }
                    }
                }
                Item { Layout.preferredHeight: 24 }
            }
        }
    }

    Component {
        id: roomPage
        ChatRoomPage {}
    }

    Connections {
        target: home
        function onRoomRequested(room) {
            var pushed = page.StackView.view.push(roomPage, { room: room })
            pushed.closed.connect(function() { home.roomClosed(room) })
        }
        function onSnackBarRequested(text) { snackBar.show(text) }
    }

    SnackBar {
        id: snackBar
        objectName: "chatSnackBar"
        z: 10
        duration: app.chat.snackBarMs
    }
}
