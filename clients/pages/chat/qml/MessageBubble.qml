// One row of the room's list: a system line, or a message with its avatar, sender line and
// time, reply preview, bubble and pinned marker. Own messages sit at the right with the
// avatar after the bubble; everyone else's at the left with the avatar before it.
import QtQuick
import QtQuick.Layouts
import VornVPN.Chat 1.0
import ".."

Item {
    id: row
    required property int index
    required property string messageId
    required property bool isSystem
    required property bool isOwn
    required property string nickname
    required property bool senderIsAdmin
    required property string badgeText
    required property color avatarColor
    required property string avatarInitials
    required property string timeText
    required property bool hasReply
    required property string replyText
    required property string replyToId
    required property bool isPinned
    required property string messageType
    required property string content
    required property bool isMedia
    required property string mediaLabel
    property var room
    objectName: "message_" + messageId

    width: ListView.view ? ListView.view.width : 390
    height: isSystem ? systemLine.implicitHeight + 24 : message.implicitHeight + 16
    readonly property real maxBubbleWidth: Math.round(width * 0.72)

    // A system line: the content alone, small, grey and centred; no actions.
    TextEdit {
        id: systemLine
        objectName: "systemLine"
        visible: row.isSystem
        anchors.centerIn: parent
        width: Math.min(implicitWidth, row.width - 48)
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignHCenter
        text: row.isSystem ? row.content : ""
        color: "#8A979C"
        font.pixelSize: 12
    }

    RowLayout {
        id: message
        visible: !row.isSystem
        layoutDirection: row.isOwn ? Qt.RightToLeft : Qt.LeftToRight
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12; topMargin: 8 }
        spacing: 8

        ChatAvatar {
            objectName: "messageAvatar"
            Layout.alignment: Qt.AlignTop
            size: 36
            color: row.avatarColor
            initials: row.avatarInitials
            MouseArea {
                anchors.fill: parent
                onClicked: row.room.showUserActions(row.messageId)
            }
        }

        ColumnLayout {
            id: column
            Layout.fillWidth: true
            spacing: 4

            // Sender line: the staff badge or the nickname, then the time.
            RowLayout {
                Layout.alignment: row.isOwn ? Qt.AlignRight : Qt.AlignLeft
                layoutDirection: row.isOwn ? Qt.RightToLeft : Qt.LeftToRight
                spacing: 6
                Rectangle {
                    objectName: "adminBadge"
                    visible: row.senderIsAdmin
                    Layout.preferredWidth: Math.min(badge.implicitWidth + 12, row.maxBubbleWidth)
                    Layout.preferredHeight: 18
                    radius: 9
                    color: "#FF9800"
                    UiText {
                        id: badge
                        anchors { fill: parent; leftMargin: 6; rightMargin: 6 }
                        verticalAlignment: Text.AlignVCenter
                        text: row.badgeText
                        elide: Text.ElideRight
                        color: "white"
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
                UiText {
                    objectName: "senderName"
                    visible: !row.senderIsAdmin
                    Layout.maximumWidth: row.maxBubbleWidth
                    text: row.nickname
                    elide: Text.ElideRight
                    color: "#8A979C"
                    font.pixelSize: 12
                }
                UiText {
                    objectName: "messageTime"
                    text: row.timeText
                    color: "#B0BEC5"
                    font.pixelSize: 11
                }
                TapHandler {
                    onLongPressed: row.room.showMessageActions(row.messageId)
                }
            }

            // The quoted message.
            Rectangle {
                objectName: "replyPreview"
                visible: row.hasReply
                Layout.alignment: row.isOwn ? Qt.AlignRight : Qt.AlignLeft
                Layout.preferredWidth: Math.min(quote.implicitWidth + 20, row.maxBubbleWidth)
                Layout.preferredHeight: quote.implicitHeight + 12
                radius: 6
                color: "#ECEFF1"
                clip: true
                Rectangle {
                    anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
                    width: 3
                    color: app.brand
                }
                UiText {
                    id: quote
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 12; rightMargin: 8 }
                    text: row.replyText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: "#5F6B70"
                    font.pixelSize: 12
                }
                TapHandler {
                    onTapped: row.room.scrollToMessage(row.replyToId)
                    onLongPressed: row.room.showMessageActions(row.messageId)
                }
            }

            // The bubble.
            Item {
                id: bubble
                objectName: "bubble"
                Layout.alignment: row.isOwn ? Qt.AlignRight : Qt.AlignLeft
                Layout.preferredWidth: (row.isMedia ? media.implicitWidth : Math.min(text.implicitWidth, row.maxBubbleWidth - 28)) + 28
                Layout.preferredHeight: (row.isMedia ? media.implicitHeight : text.height) + 20
                BubbleShape {
                    anchors.fill: parent
                    color: row.isOwn ? "#E8FBF8" : "white"
                    borderColor: row.isOwn ? "#C9F2EC" : "#E6EBED"
                    radius: 16
                    tailRadius: 4
                    tailRight: row.isOwn
                }
                MarkupText {
                    id: text
                    objectName: "messageText"
                    visible: !row.isMedia
                    x: 14
                    y: 10
                    width: Math.min(implicitWidth, row.maxBubbleWidth - 28)
                    markup: row.isMedia ? "" : row.content
                    onLongPressed: row.room.showMessageActions(row.messageId)
                    onDoubleTapped: row.room.openFullText(row.messageId)
                }
                // Pictures, videos and files: a label until the chat's media are drawn.
                RowLayout {
                    id: media
                    objectName: "mediaLabel"
                    visible: row.isMedia
                    x: 14
                    y: 10
                    spacing: 8
                    Icon {
                        icon: row.messageType === "image" ? "\ue3f4" : row.messageType === "video" ? "\ue04b" : "\ue24d"
                        color: "#5F6B70"
                    }
                    UiText {
                        Layout.maximumWidth: row.maxBubbleWidth - 70
                        text: row.mediaLabel
                        elide: Text.ElideMiddle
                        color: "#5F6B70"
                    }
                }
                TapHandler {
                    onLongPressed: row.room.showMessageActions(row.messageId)
                }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: row.room.showMessageActions(row.messageId)
                }
            }

            RowLayout {
                objectName: "pinnedMarker"
                visible: row.isPinned
                Layout.alignment: row.isOwn ? Qt.AlignRight : Qt.AlignLeft
                spacing: 2
                Icon {
                    icon: "\uf10d"
                    size: 14
                    color: "#FFB300"
                }
                UiText {
                    text: app.t("chat_pinned")
                    color: "#FFB300"
                    font.pixelSize: 11
                }
                TapHandler {
                    onLongPressed: row.room.showMessageActions(row.messageId)
                }
            }
        }

        // Keeps the column from taking the whole width, so short bubbles hug their side.
        Item { Layout.preferredWidth: 36 }
    }
}
