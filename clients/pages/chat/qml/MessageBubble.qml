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
    required property string mediaPath
    required property string thumbnailPath
    required property string videoLabel
    required property string fileName
    required property string fileSize
    required property string fileIcon
    required property color fileIconColor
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
                Layout.preferredWidth: row.isMedia ? media.width + 12 : Math.min(text.implicitWidth, row.maxBubbleWidth - 28) + 28
                Layout.preferredHeight: row.isMedia ? media.height + 12 : text.height + 20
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
                // Pictures, videos and files.
                Loader {
                    id: media
                    objectName: "media"
                    x: 6
                    y: 6
                    active: row.isMedia
                    visible: row.isMedia
                    sourceComponent: row.messageType === "image" ? imageContent
                                     : row.messageType === "video" ? videoContent : fileContent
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

    // The picture: its thumbnail when there is one (the full picture as the fallback).
    Component {
        id: imageContent
        CachedImage {
            objectName: "imageMedia"
            room: row.room
            readonly property bool usesThumbnail: row.thumbnailPath !== ""
            path: usesThumbnail ? row.thumbnailPath : row.mediaPath
            fallback: usesThumbnail ? row.mediaPath : row.thumbnailPath
            boxWidth: 200
            TapHandler {
                onTapped: row.room.media.showFullScreenImage(row.mediaPath !== "" ? row.mediaPath : row.thumbnailPath, row.thumbnailPath)
                onLongPressed: row.room.showMessageActions(row.messageId)
            }
        }
    }

    // The video: its thumbnail under a play button, the size at the lower left.
    Component {
        id: videoContent
        Rectangle {
            objectName: "videoMedia"
            width: 200
            height: 150
            radius: 10
            color: "#E0E4E6"
            clip: true
            CachedImage {
                id: poster
                anchors.fill: parent
                visible: row.thumbnailPath !== ""
                room: row.room
                path: row.thumbnailPath
                boxWidth: 200
                boxHeight: 150
                showsReason: false
            }
            // A poster that could not be had says why above the play button, as a picture does.
            UiText {
                objectName: "posterFailureReason"
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
                visible: poster.visible && text !== ""
                text: poster.fetchFailure
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: "#607D8B"
                font.pixelSize: 11
            }
            Rectangle {
                objectName: "playButton"
                anchors.centerIn: parent
                width: 52
                height: 52
                radius: 26
                color: "#99000000"
                // Without the player's module the tap only says why nothing plays.
                opacity: app.chat.videoPlayable ? 1 : 0.4
                Icon {
                    anchors.centerIn: parent
                    icon: "\ue037"
                    size: 32
                    color: "white"
                }
            }
            Rectangle {
                anchors { left: parent.left; bottom: parent.bottom; margins: 8 }
                width: videoLabelRow.implicitWidth + 12
                height: 22
                radius: 4
                color: "#99000000"
                RowLayout {
                    id: videoLabelRow
                    anchors.centerIn: parent
                    spacing: 4
                    Icon {
                        icon: "\ue04b"
                        size: 14
                        color: "white"
                    }
                    UiText {
                        objectName: "videoLabel"
                        text: row.videoLabel
                        color: "white"
                        font.pixelSize: 11
                    }
                }
            }
            TapHandler {
                onTapped: row.room.media.playVideo(row.mediaPath)
                onLongPressed: row.room.showMessageActions(row.messageId)
            }
        }
    }

    // The file card: icon, name (two lines at most) and size.
    Component {
        id: fileContent
        Item {
            objectName: "fileMedia"
            width: 220
            height: Math.max(40, fileColumn.implicitHeight) + 16
            Rectangle {
                id: fileTile
                objectName: "fileIcon"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                radius: 8
                color: Qt.rgba(row.fileIconColor.r, row.fileIconColor.g, row.fileIconColor.b, 0.12)
                Icon {
                    anchors.centerIn: parent
                    icon: row.fileIcon
                    color: row.fileIconColor
                }
            }
            ColumnLayout {
                id: fileColumn
                anchors { left: fileTile.right; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 10; rightMargin: 8 }
                spacing: 2
                UiText {
                    objectName: "fileName"
                    Layout.fillWidth: true
                    text: row.fileName
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 14
                }
                UiText {
                    objectName: "fileSize"
                    visible: row.fileSize !== ""
                    text: row.fileSize
                    color: "#8A979C"
                    font.pixelSize: 12
                }
            }
            TapHandler {
                onTapped: row.room.media.openFile(row.messageId)
                onLongPressed: row.room.showMessageActions(row.messageId)
            }
        }
    }
}
