// A message text with its inline markup: a read-only, selectable text view whose document the
// chat fills through a text cursor (never from HTML or Markdown), so links do not exist and
// nothing is fetched. Long press and double tap are reported; selection still works.
import QtQuick

TextEdit {
    id: view
    property string markup
    property bool fullScreen: false
    signal longPressed()
    signal doubleTapped()

    readOnly: true
    selectByMouse: true
    persistentSelection: false
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    color: "#1A1A1A"
    selectionColor: "#9AEDE3"
    selectedTextColor: "#1A1A1A"
    font.pixelSize: fullScreen ? 18 : 15

    function render() { app.chat.renderMarkup(view.textDocument, view.markup, view.fullScreen) }
    onMarkupChanged: render()
    Component.onCompleted: render()

    // Handlers of the view itself see the touch before the view does, and leave it to it.
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onLongPressed: view.longPressed()
        onDoubleTapped: view.doubleTapped()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: view.longPressed()
    }
}
