// Every text of the screens: plain text only, so a server's or a user's text that looks like
// markup is shown as it is and never fetches anything.
import QtQuick

Text {
    textFormat: Text.PlainText
    color: "#1F2A2E"
    font.pixelSize: 14
}
