// A circular spinner: a three-quarter ring turning once per `period`.
import QtQuick
import QtQuick.Shapes

Item {
    id: spinner
    property color color: app.brand
    property int period: 1200
    property real stroke: 4
    implicitWidth: 50
    implicitHeight: 50

    Shape {
        id: ring
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.stroke
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: spinner.width / 2 - spinner.stroke
                radiusY: spinner.height / 2 - spinner.stroke
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: spinner.period
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
