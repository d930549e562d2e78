// One text message on a page of its own: the sender and time in the title bar, the whole
// text with its markup, larger, selectable and scrolling.
import QtQuick
import QtQuick.Controls
import ".."

Item {
    id: page
    objectName: "fullTextPage"
    property string text
    property string nickname
    property string time

    Rectangle { anchors.fill: parent; color: "white" }

    ChatTitleBar {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        title: page.nickname
        subtitle: page.time
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: flick
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        clip: true
        contentWidth: width
        contentHeight: body.height + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        MarkupText {
            id: body
            objectName: "fullText"
            x: 24
            y: 24
            width: flick.width - 48
            fullScreen: true
            markup: page.text
        }
    }
}
