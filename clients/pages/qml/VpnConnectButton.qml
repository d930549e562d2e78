// The large round button: power symbol, spinner or check mark by VPN status; it shrinks a
// little while pressed and passes a tap on only when a toggle makes sense.
import QtQuick
import VornVPN.Screens 1.0

Item {
    id: button
    objectName: "connectButton"

    property string status: "disconnected"
    property bool busy: false
    property real size: 150
    property color color: app.brand
    signal tapped()

    readonly property bool connected: status === "connected"
    readonly property bool tappable: (status === "connected" || status === "disconnected") && !busy
    readonly property bool spinning: status === "connecting" || status === "disconnecting"
                                     || (status === "disconnected" && busy)
    property real pressScale: 1.0

    width: size
    height: size

    Behavior on pressScale {
        NumberAnimation { duration: 100; easing.type: Easing.InOutQuad }
    }

    Item {
        id: body
        anchors.fill: parent
        scale: button.pressScale

        ButtonShadow {
            objectName: "connectButtonShadow"
            width: button.size + 64
            height: button.size + 64
            x: (button.size - width) / 2
            y: (button.size - height) / 2 + 2
            diameter: button.size
            color: Qt.rgba(button.color.r, button.color.g, button.color.b, (button.connected ? 100 : 80) / 255)
            blur: button.connected ? 20 : 8
            spread: button.connected ? 2 : 0
        }

        Rectangle {
            objectName: "connectButtonCircle"
            anchors.fill: parent
            radius: width / 2
            color: "white"
        }

        Icon {
            objectName: "connectButtonPower"
            anchors.centerIn: parent
            visible: button.status === "disconnected" && !button.busy
            icon: "\ue8ac"
            size: 60
            color: Qt.rgba(button.color.r, button.color.g, button.color.b, 100 / 255)
        }
        Spinner {
            objectName: "connectButtonSpinner"
            anchors.centerIn: parent
            width: 50
            height: 50
            visible: button.spinning
            color: button.color
        }
        Icon {
            objectName: "connectButtonCheck"
            anchors.centerIn: parent
            visible: button.connected
            icon: "\ue5ca"
            size: 60
            color: button.color
        }
    }

    MouseArea {
        objectName: "connectButtonArea"
        anchors.fill: parent
        enabled: button.tappable
        onPressed: button.pressScale = 0.92
        onReleased: button.pressScale = 1.0
        onCanceled: button.pressScale = 1.0
        onClicked: button.tapped()
    }
}
