// A symbol of the Material icon font, by code point.
import QtQuick

Text {
    property string icon
    property int size: 24
    text: icon
    textFormat: Text.PlainText
    font.family: app.iconFont
    font.pixelSize: size
    color: "#1F2A2E"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
}
