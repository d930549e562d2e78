// A picture on a black page, fitted to the screen: the wheel, a pinch or a double tap zoom
// it, a drag moves it; a tap or the close button closes the page. While it downloads a white
// spinner shows; a picture that cannot be had or decoded shows the fallback, else a large
// broken-image icon, with the reason when the picture could not be had.
import QtQuick
import QtQuick.Controls
import VornVPN.Chat 1.0
import ".."

Item {
    id: page
    objectName: "mediaViewerPage"
    property var room
    property string path
    property string fallback
    property bool usingFallback: false
    readonly property string shownPath: usingFallback ? fallback : path
    readonly property var fetch: room && shownPath !== "" ? room.media.fetch(shownPath) : null
    readonly property bool broken: shownPath === "" || (fetch !== null && fetch.failed) || picture.status === MediaPicture.Error
    property real zoom: 1
    signal closed()

    StackView.onRemoved: page.closed()

    Rectangle { anchors.fill: parent; color: "black" }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: Math.max(width, width * page.zoom)
        contentHeight: Math.max(height, height * page.zoom)
        boundsBehavior: Flickable.StopAtBounds
        interactive: page.zoom > 1
        clip: true

        MediaPicture {
            id: picture
            objectName: "viewerImage"
            width: flick.contentWidth
            height: flick.contentHeight
            crop: false
            // Bounded decode: never more than a large screen's worth of pixels.
            maxDecodeSize: 4096
            source: page.fetch !== null && !page.fetch.running && !page.fetch.failed ? page.fetch.url : ""
            onStatusChanged: {
                if (status === MediaPicture.Error && !page.usingFallback && page.fallback !== "" && page.fallback !== page.path) {
                    page.usingFallback = true
                }
            }
        }

        PinchHandler {
            target: null
            onScaleChanged: function(delta) { page.zoomBy(delta, centroid.position) }
        }
    }

    function zoomBy(factor, at) {
        var next = Math.max(1, Math.min(6, zoom * factor))
        if (next === zoom) return
        // Keep the point under the finger or the pointer where it is.
        var px = (flick.contentX + at.x) / zoom, py = (flick.contentY + at.y) / zoom
        zoom = next
        flick.contentX = Math.max(0, Math.min(flick.contentWidth - flick.width, px * zoom - at.x))
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, py * zoom - at.y))
    }

    WheelHandler {
        target: null
        onWheel: function(event) { page.zoomBy(event.angleDelta.y > 0 ? 1.25 : 0.8, event) }
    }

    TapHandler {
        onTapped: page.StackView.view.pop()
        onDoubleTapped: function(eventPoint) { page.zoomBy(page.zoom > 1 ? 1 / page.zoom : 2.5, eventPoint.position) }
    }

    Spinner {
        objectName: "viewerSpinner"
        anchors.centerIn: parent
        color: "white"
        visible: page.fetch !== null && page.fetch.running
    }

    Column {
        anchors.centerIn: parent
        width: page.width - 48
        spacing: 12
        visible: page.broken && !(page.fetch !== null && page.fetch.running)
        Icon {
            objectName: "viewerBroken"
            anchors.horizontalCenter: parent.horizontalCenter
            icon: "\ue3ad"
            size: 96
            color: "#9E9E9E"
        }
        UiText {
            objectName: "viewerFailureReason"
            width: parent.width
            readonly property string reason: page.fetch !== null && page.fetch.failed ? page.fetch.failureReason : ""
            visible: reason !== ""
            text: reason !== "" ? app.t("chat_pictureUnavailable", {"error": reason}) : ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#B0BEC5"
            font.pixelSize: 13
        }
    }

    Item {
        objectName: "viewerClose"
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
}
