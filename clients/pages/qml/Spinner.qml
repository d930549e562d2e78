// A circular spinner: a three-quarter ring turning once per `period`.
import QtQuick
import VornVPN.Screens 1.0

Item {
    id: spinner
    property color color: app.brand
    property int period: 1200
    property real stroke: 4
    implicitWidth: 50
    implicitHeight: 50

    ArcItem {
        anchors.fill: parent
        color: spinner.color
        stroke: spinner.stroke
        sweep: 270
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: spinner.period
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
