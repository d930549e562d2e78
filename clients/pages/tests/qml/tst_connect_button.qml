import QtQuick
import QtTest
import "qrc:/vorn/screens"

Item {
    id: top
    width: 390
    height: 400

    VpnConnectButton {
        id: button
        anchors.centerIn: parent
    }
    SignalSpy {
        id: taps
        target: button
        signalName: "tapped"
    }

    TestCase {
        name: "ConnectButton"
        when: windowShown

        function init() {
            taps.clear()
            button.busy = false
            button.status = "disconnected"
        }

        function findChild(parent, name) {
            for (var i = 0; i < parent.children.length; ++i) {
                var c = parent.children[i]
                if (c.objectName === name) return c
                var found = findChild(c, name)
                if (found) return found
            }
            return null
        }

        function test_content_by_status_and_busy_data() {
            return [
                { tag: "disconnected", status: "disconnected", busy: false, shown: "connectButtonPower", taps: 1 },
                { tag: "disconnected busy", status: "disconnected", busy: true, shown: "connectButtonSpinner", taps: 0 },
                { tag: "connecting", status: "connecting", busy: false, shown: "connectButtonSpinner", taps: 0 },
                { tag: "connected", status: "connected", busy: false, shown: "connectButtonCheck", taps: 1 },
                { tag: "connected busy", status: "connected", busy: true, shown: "connectButtonCheck", taps: 0 },
                { tag: "disconnecting", status: "disconnecting", busy: false, shown: "connectButtonSpinner", taps: 0 },
            ]
        }

        function test_content_by_status_and_busy(data) {
            button.status = data.status
            button.busy = data.busy
            var names = ["connectButtonPower", "connectButtonSpinner", "connectButtonCheck"]
            for (var i = 0; i < names.length; ++i)
                compare(findChild(button, names[i]).visible, names[i] === data.shown, names[i])
            mouseClick(button)
            compare(taps.count, data.taps)
        }

        function test_shadow_is_stronger_when_connected() {
            var shadow = findChild(button, "connectButtonShadow")
            compare(shadow.blur, 8)
            compare(shadow.spread, 0)
            fuzzyCompare(shadow.color.a, 80 / 255, 0.01)
            button.status = "connected"
            compare(shadow.blur, 20)
            compare(shadow.spread, 2)
            fuzzyCompare(shadow.color.a, 100 / 255, 0.01)
        }
    }
}
