// Five bottom-aligned bars in a 28 × 16 box: bar i is 3.5 wide and 4 + 3i high, 2 apart;
// the first `count` are in `color`, the others light grey.
import QtQuick

Item {
    id: bars
    objectName: "signalBars"
    property int count: 0
    property color color: app.brand
    width: 28
    height: 16

    Row {
        anchors.bottom: parent.bottom
        spacing: 2
        Repeater {
            model: 5
            Rectangle {
                objectName: "signalBar" + index
                anchors.bottom: parent.bottom
                width: 3.5
                height: 4 + 3 * index
                radius: 1
                color: index < bars.count ? bars.color : "#E0E0E0"
            }
        }
    }
}
