// One chat room: title bar (private rooms: the diagnostic-log button), pinned bar, the
// messages newest at the bottom, the reply bar and the composer. Everything it shows and
// does comes from the room's state (`room`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

Item {
    id: page
    objectName: "chatRoomPage"
    property var room
    // The page left the stack: whoever opened the room takes it back.
    signal closed()

    Component.onCompleted: room.initState()
    StackView.onRemoved: {
        room.dispose()
        page.closed()
    }

    Rectangle { anchors.fill: parent; color: "#F2F4F5" }

    ChatTitleBar {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        title: room.title
        onBack: page.StackView.view.pop()

        Item {
            objectName: "sendLogButton"
            visible: room.isPrivate
            width: 44
            height: 44
            opacity: room.sendingLog ? 0.35 : 1
            Icon {
                anchors.centerIn: parent
                icon: "\ue873"
                color: "#4A5A60"
            }
            MouseArea {
                id: logArea
                anchors.fill: parent
                enabled: !room.sendingLog
                hoverEnabled: true
                onClicked: room.sendDiagnosticLog()
            }
            ToolTip.visible: logArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: app.t("chat_sendLog")
        }
    }

    PinnedBar {
        id: pinned
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom }
        rows: room.pinnedRows
        onRowTapped: function(messageId) { room.scrollToMessage(messageId) }
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors { left: parent.left; right: parent.right; top: pinned.bottom; bottom: replyBar.top }
        clip: true
        verticalLayoutDirection: ListView.BottomToTop
        model: room.messages
        cacheBuffer: 800
        delegate: MessageBubble { room: page.room }
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // Near the oldest loaded message the next older page is asked for.
        onContentYChanged: if (moving || scroll.running) room.onScroll(contentY - originY)

        // While the newest message is in view it stays there when the list gets shorter
        // (reply bar, a taller composer).
        property bool followNewest: true
        onMovementEnded: followNewest = atYEnd
        onHeightChanged: if (followNewest && count > 0) positionViewAtIndex(0, ListView.End)

        NumberAnimation {
            id: scroll
            target: list
            property: "contentY"
            easing.type: Easing.OutCubic
            onStopped: list.followNewest = list.atYEnd
        }
        function animateTo(index, mode, duration) {
            var from = contentY
            positionViewAtIndex(index, mode)
            var to = contentY
            contentY = from
            scroll.stop()
            scroll.from = from
            scroll.to = to
            scroll.duration = duration
            scroll.start()
        }
    }

    UiText {
        objectName: "noMessages"
        anchors.centerIn: list
        visible: list.count === 0
        text: app.t("chat_noMessages")
        color: "#8A979C"
    }

    // The message being answered.
    Rectangle {
        id: replyBar
        objectName: "replyBar"
        anchors { left: parent.left; right: parent.right; bottom: composer.top }
        visible: room.replyActive
        height: visible ? replyColumn.implicitHeight + 16 : 0
        color: "white"
        Rectangle {
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom; leftMargin: 12; topMargin: 8; bottomMargin: 8 }
            width: 3
            color: app.brand
        }
        ColumnLayout {
            id: replyColumn
            anchors { left: parent.left; right: closeReply.left; verticalCenter: parent.verticalCenter; leftMargin: 24 }
            spacing: 2
            UiText {
                objectName: "replyTitle"
                Layout.fillWidth: true
                text: room.replyTitle
                elide: Text.ElideRight
                color: app.brand
                font.pixelSize: 12
                font.bold: true
            }
            UiText {
                objectName: "replyText"
                Layout.fillWidth: true
                text: room.replyText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "#5F6B70"
                font.pixelSize: 13
            }
        }
        Item {
            id: closeReply
            objectName: "cancelReply"
            anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: 4 }
            width: 44
            height: 44
            Icon {
                anchors.centerIn: parent
                icon: "\ue5cd"
                size: 20
                color: "#8A979C"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: room.cancelReply()
            }
        }
        Rectangle {
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 1
            color: "#E3E8EA"
        }
    }

    // The composer: the text grows up to 120 pixels, then scrolls.
    Rectangle {
        id: composer
        objectName: "composer"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: Math.min(input.implicitHeight, 120) + 20
        color: "white"
        Rectangle {
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 1
            color: "#E3E8EA"
            visible: !replyBar.visible
        }
        Item {
            id: attachButton
            objectName: "attachButton"
            anchors { left: parent.left; bottom: parent.bottom; leftMargin: 4; bottomMargin: 10 }
            width: 40
            height: 40
            Icon {
                anchors.centerIn: parent
                icon: "\ue226"
                color: "#5F6B70"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    input.focus = false
                    room.media.showMediaPicker()
                }
            }
        }
        Rectangle {
            id: field
            anchors { left: attachButton.right; right: sendButton.left; top: parent.top; bottom: parent.bottom; margins: 10; leftMargin: 2; rightMargin: 6 }
            radius: 18
            color: "#F2F4F5"
            ScrollView {
                id: scroller
                anchors { fill: parent; leftMargin: 6; rightMargin: 6 }
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                TextArea {
                    id: input
                    objectName: "composerInput"
                    placeholderText: app.t("chat_inputPlaceholder")
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    font.pixelSize: 15
                    topPadding: 8
                    bottomPadding: 8
                    background: null
                    onTextChanged: room.draft = text
                    Keys.onPressed: function(event) {
                        if (room.isSendShortcut(event.key, event.modifiers)) {
                            event.accepted = true
                            room.sendTextMessage()
                        }
                    }
                }
            }
        }
        Item {
            id: sendButton
            objectName: "sendButton"
            anchors { right: parent.right; bottom: parent.bottom; rightMargin: 8; bottomMargin: 10 }
            width: 40
            height: 40
            opacity: room.sending ? 0.35 : 1
            Rectangle {
                anchors.fill: parent
                radius: 20
                color: app.brand
            }
            Icon {
                anchors.centerIn: parent
                icon: "\ue163"
                size: 20
                color: "white"
            }
            MouseArea {
                anchors.fill: parent
                enabled: !room.sending
                onClicked: room.sendTextMessage()
            }
        }
    }

    ActionSheet {
        id: messageActions
        objectName: "messageActions"
        onChosen: function(action) { room.chooseMessageAction(action) }
    }
    ActionSheet {
        id: userActions
        objectName: "userActions"
        onChosen: function(action) { room.chooseUserAction(action) }
    }
    PlainDialog {
        id: transferDialog
        objectName: "transferDialog"
        property bool answered: false
        property alias text: transferText.text
        UiText {
            id: transferText
            objectName: "transferText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        onButtonPressed: function(index) {
            answered = true
            room.answerTransfer(index === 1)
        }
        onClosed: if (!answered) room.answerTransfer(false)
    }
    ProgressHud {
        text: room.hudText
        visible: room.hudVisible
    }

    // The file picker for an attachment, and the save dialog (the share sheet's place on the
    // desktop).
    FilePickerPage {
        picker: room.media.picker
    }
    PlainDialog {
        id: refusedDialog
        objectName: "openRefusedDialog"
        property string messageId
        property alias text: refusedText.text
        UiText {
            id: refusedText
            objectName: "openRefusedText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        onButtonPressed: function(index) { if (index === 1) room.media.saveMessage(messageId) }
    }

    Component {
        id: viewerPage
        MediaViewerPage {}
    }
    Component {
        id: detailPage
        UserDetailPage {}
    }
    Component {
        id: fullTextPage
        FullScreenTextPage {}
    }

    Connections {
        target: room.media
        function onOpenRefused(messageId, fileName, text) {
            refusedDialog.messageId = messageId
            refusedDialog.title = fileName
            refusedDialog.text = text
            refusedDialog.buttons = [{ label: app.t("cancel"), primary: false }, { label: app.t("chat_save"), primary: true }]
            refusedDialog.open()
        }
        function onViewerRequested(path, fallback) {
            page.StackView.view.push(viewerPage, { room: page.room, path: path, fallback: fallback })
        }
        function onVideoRequested(video) {
            // By address: the player's page needs the multimedia module, which the room
            // itself does not (a room stays usable where that module is missing).
            var pushed = page.StackView.view.push(Qt.resolvedUrl("VideoPlayerPage.qml"), { video: video })
            pushed.closed.connect(function() { room.pageClosed(video) })
        }
    }

    Connections {
        target: room
        function onDraftChanged() { if (input.text !== room.draft) input.text = room.draft }
        function onSnackBarRequested(text) { snackBar.show(text) }
        function onScrollToNewestRequested() {
            Qt.callLater(function() { if (list.count > 0) list.animateTo(0, ListView.End, app.chat.scrollToNewestMs) })
        }
        function onScrollToRowRequested(row) { list.animateTo(row, ListView.Center, app.chat.scrollToMessageMs) }
        function onFocusComposerRequested() { input.forceActiveFocus() }
        function onMessageActionsRequested(actions) {
            messageActions.actions = actions
            messageActions.open()
        }
        function onUserActionsRequested(actions) {
            userActions.actions = actions
            userActions.open()
        }
        function onTransferConfirmRequested(title, text, cancel, confirm) {
            transferDialog.title = title
            transferDialog.text = text
            transferDialog.buttons = [{ label: cancel, primary: false }, { label: confirm, primary: true }]
            transferDialog.answered = false
            transferDialog.open()
        }
        function onRoomRequested(next) {
            // By address: a page cannot hold a component of its own type.
            var pushed = page.StackView.view.push(Qt.resolvedUrl("ChatRoomPage.qml"), { room: next })
            pushed.closed.connect(function() { room.pageClosed(next) })
        }
        function onUserDetailRequested(detail) {
            var pushed = page.StackView.view.push(detailPage, { detail: detail })
            pushed.closed.connect(function() { room.pageClosed(detail) })
        }
        function onFullTextRequested(text, nickname, time) {
            page.StackView.view.push(fullTextPage, { text: text, nickname: nickname, time: time })
        }
    }

    SnackBar {
        id: snackBar
        objectName: "chatSnackBar"
        z: 10
        duration: app.chat.snackBarMs
    }
}
