import QtQuick
import QtTest
import "qrc:/vorn/screens"

Item {
    width: 100
    height: 100

    SignalBars {
        id: bars
        count: 3
        color: "#FFB156"
    }

    TestCase {
        name: "SignalBars"
        when: windowShown

        function bar(i) {
            var row = bars.children[0]
            for (var j = 0; j < row.children.length; ++j)
                if (row.children[j].objectName === "signalBar" + i) return row.children[j]
            return null
        }

        function test_geometry() {
            compare(bars.width, 28)
            compare(bars.height, 16)
            for (var i = 0; i < 5; ++i) {
                var b = bar(i)
                compare(b.width, 3.5)
                compare(b.height, 4 + 3 * i)
                compare(b.radius, 1)
                compare(b.x, i * 5.5)
                compare(b.y + b.height, 16, "bottom-aligned")
            }
        }

        function test_lit_bars_data() {
            return [{ tag: "none", count: 0 }, { tag: "three", count: 3 }, { tag: "all", count: 5 }]
        }

        function test_lit_bars(data) {
            bars.count = data.count
            for (var i = 0; i < 5; ++i)
                compare(Qt.colorEqual(bar(i).color, i < data.count ? "#FFB156" : "#E0E0E0"), true, "bar " + i)
        }
    }
}
