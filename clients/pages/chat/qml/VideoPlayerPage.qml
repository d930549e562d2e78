// A chat video on a black page: a spinner while it downloads, then the video at its own
// aspect ratio, playing. A tap shows or hides the controls: the close button, a progress bar
// in the brand colour to seek on, play/pause and "<position> / <duration>". Leaving the page
// ends the player.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import VornVPN.Chat 1.0
import ".."

Item {
    id: page
    objectName: "videoPlayerPage"
    property var video
    property bool controlsVisible: true
    signal closed()

    StackView.onRemoved: {
        player.stop()
        player.source = ""
        page.closed()
    }

    Rectangle { anchors.fill: parent; color: "black" }

    MediaPlayer {
        id: player
        objectName: "videoPlayer"
        source: page.video ? page.video.source : ""
        videoOutput: output
        onMediaStatusChanged: {
            if (!page.video) return
            if (mediaStatus === MediaPlayer.LoadedMedia && !page.video.initialized) {
                page.video.playerLoaded()
                player.play()
            } else if (mediaStatus === MediaPlayer.InvalidMedia) {
                page.video.playerFailed()
            }
        }
        onErrorOccurred: if (page.video) page.video.playerFailed()
    }

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
        visible: page.video && page.video.initialized
    }

    TapHandler {
        onTapped: page.controlsVisible = !page.controlsVisible
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 14
        visible: page.video && (page.video.failed || !page.video.initialized)
        Icon {
            objectName: "videoError"
            Layout.alignment: Qt.AlignHCenter
            visible: page.video && page.video.failed
            icon: "\ue000"
            size: 48
            color: "#EF5350"
        }
        Spinner {
            objectName: "videoSpinner"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            color: "white"
            visible: page.video && !page.video.failed
        }
        UiText {
            objectName: "videoStatus"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: !page.video ? "" : page.video.failed ? app.t("chat_videoLoadFailed")
                  : page.video.downloading ? app.t("chat_downloadingVideo") : ""
            color: "white"
        }
        UiText {
            objectName: "videoFailureReason"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: page.width - 48
            visible: page.video && page.video.failed && text !== ""
            text: page.video ? page.video.failureReason : ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#B0BEC5"
            font.pixelSize: 13
        }
    }

    Item {
        objectName: "videoClose"
        visible: page.controlsVisible
        anchors { top: parent.top; right: parent.right; margins: 12 }
        width: 44
        height: 44
        Rectangle { anchors.fill: parent; radius: 22; color: "#66000000" }
        Icon {
            anchors.centerIn: parent
            icon: "\ue5cd"
            color: "white"
        }
        MouseArea {
            anchors.fill: parent
            onClicked: page.StackView.view.pop()
        }
    }

    Rectangle {
        objectName: "videoControls"
        visible: page.controlsVisible && page.video && page.video.initialized
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 96
        gradient: Gradient {
            GradientStop { position: 0; color: "#00000000" }
            GradientStop { position: 1; color: "#B0000000" }
        }
        Slider {
            id: seek
            objectName: "videoSeek"
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 12; rightMargin: 12; topMargin: 12 }
            from: 0
            to: Math.max(1, player.duration)
            value: player.position
            onMoved: player.setPosition(value)
            background: Rectangle {
                x: seek.leftPadding
                y: seek.topPadding + seek.availableHeight / 2 - height / 2
                width: seek.availableWidth
                height: 4
                radius: 2
                color: "#55FFFFFF"
                Rectangle {
                    width: seek.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: app.brand
                }
            }
            handle: Rectangle {
                x: seek.leftPadding + seek.visualPosition * (seek.availableWidth - width)
                y: seek.topPadding + seek.availableHeight / 2 - height / 2
                width: 14
                height: 14
                radius: 7
                color: app.brand
            }
        }
        RowLayout {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 12; rightMargin: 16; bottomMargin: 10 }
            spacing: 10
            Item {
                objectName: "videoPlayPause"
                width: 40
                height: 40
                Icon {
                    anchors.centerIn: parent
                    icon: player.playbackState === MediaPlayer.PlayingState ? "\ue034" : "\ue037"
                    size: 32
                    color: "white"
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: player.playbackState === MediaPlayer.PlayingState ? player.pause() : player.play()
                }
            }
            UiText {
                objectName: "videoTime"
                text: page.video ? page.video.formatDuration(player.position) + " / " + page.video.formatDuration(player.duration) : ""
                color: "white"
                font.pixelSize: 13
            }
            Item { Layout.fillWidth: true }
        }
    }
}
