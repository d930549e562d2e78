// A picture of the chat from the room's fetch of its media path: a small spinner while it
// downloads, the broken-image icon when it cannot be had (with the reason) or decoded, else the picture cut to
// cover the box. When the picture does not decode, the fallback path is fetched and shown the
// same way (unless it is empty or the same path). Only cache files are ever decoded, and at
// most twice the box's size.
import QtQuick
import VornVPN.Chat 1.0
import ".."

Item {
    id: box
    property var room
    property string path
    property string fallback
    property int boxWidth: 200
    property int boxHeight: 100
    // The fallback is in use after the first picture failed to decode.
    property bool usingFallback: false
    readonly property string shownPath: usingFallback ? fallback : path
    readonly property var fetch: room && shownPath !== "" ? room.media.fetch(shownPath) : null
    property real radius: 10
    readonly property bool broken: shownPath === "" || (fetch !== null && fetch.failed) || image.status === MediaPicture.Error
    readonly property bool loaded: image.status === MediaPicture.Ready
    objectName: "cachedImage"

    implicitWidth: boxWidth
    implicitHeight: loaded ? Math.round(boxWidth * Math.min(image.pictureSize.height / Math.max(1, image.pictureSize.width), 1.5)) : boxHeight

    onPathChanged: usingFallback = false

    Spinner {
        objectName: "imageSpinner"
        anchors.centerIn: parent
        width: 22
        height: 22
        stroke: 2
        visible: box.fetch !== null && box.fetch.running
    }

    MediaPicture {
        id: image
        objectName: "picture"
        anchors.fill: parent
        crop: true
        radius: box.radius
        // Bounded decode: a huge picture is read at most at twice the box's size.
        maxDecodeSize: Math.max(box.boxWidth, box.boxHeight) * 2
        source: box.fetch !== null && !box.fetch.running && !box.fetch.failed ? box.fetch.url : ""
        onStatusChanged: {
            if (status === MediaPicture.Error && !box.usingFallback && box.fallback !== "" && box.fallback !== box.path) {
                box.usingFallback = true
            }
        }
    }

    // A picture that could not be had says why under the icon (the cache refused it, the
    // server has none ...); one that did not decode has no reason to give beyond the icon.
    // Off where something is drawn over the box (a video's play button): the box's owner
    // shows fetchFailure where it has room.
    property bool showsReason: true
    readonly property string fetchFailure: fetch !== null && fetch.failed ? fetch.failureReason : ""
    readonly property string failureReason: showsReason ? fetchFailure : ""

    Rectangle {
        anchors.fill: parent
        radius: box.radius
        visible: box.broken && !(box.fetch !== null && box.fetch.running)
        color: "#ECEFF1"
        Column {
            anchors.centerIn: parent
            width: parent.width - 16
            spacing: 2
            Icon {
                objectName: "brokenImage"
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "\ue3ad"
                size: box.failureReason !== "" ? 28 : 36
                color: "#9E9E9E"
            }
            UiText {
                objectName: "imageFailureReason"
                width: parent.width
                visible: box.failureReason !== ""
                text: box.failureReason
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: "#607D8B"
                font.pixelSize: 11
            }
        }
    }
}
