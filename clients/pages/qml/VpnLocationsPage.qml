// The locations screen: search, fastest mode, the latency list or the list by region, and
// node tiles (tap: pick; long press: favourite).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: page
    objectName: "vpnLocationsPage"
    signal close()

    property var model: app.createLocationsViewModel(page)

    Component.onDestruction: model.dispose()
    Connections {
        target: page.model
        function onCloseRequested() { page.close() }
    }

    Rectangle { anchors.fill: parent; color: "white" }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top bar
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Icon {
                objectName: "locationsClose"
                anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
                icon: "\ue5cd"
                MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: page.close() }
            }
            UiText {
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 200)
                elide: Text.ElideRight
                text: app.t("vpn_locationsTitle")
                font.pixelSize: 18
                font.bold: true
            }
            Row {
                anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
                spacing: 4
                Icon {
                    objectName: "latencyListButton"
                    width: 40; height: 40
                    icon: "\ue26b"
                    color: page.model.groupByRegions ? "#A6B1B6" : app.brand
                    MouseArea { anchors.fill: parent; onClicked: page.model.setGroupByRegions(false) }
                }
                Icon {
                    objectName: "regionListButton"
                    width: 40; height: 40
                    icon: "\ue80b"
                    color: page.model.groupByRegions ? app.brand : "#A6B1B6"
                    MouseArea { anchors.fill: parent; onClicked: page.model.setGroupByRegions(true) }
                }
            }
        }

        // Search
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.preferredHeight: 44
            radius: 12
            color: "#F2F5F6"
            Icon {
                id: searchIcon
                anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
                icon: "\ue8b6"
                size: 20
                color: "#8A979C"
            }
            TextInput {
                id: search
                objectName: "searchField"
                anchors { left: searchIcon.right; right: clear.left; leftMargin: 8; rightMargin: 4;
                          verticalCenter: parent.verticalCenter }
                font.pixelSize: 15
                color: "#1F2A2E"
                clip: true
                selectByMouse: true
                onTextChanged: page.model.searchQuery = text
                UiText {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    elide: Text.ElideRight
                    visible: search.text === ""
                    text: app.t("vpn_searchHint")
                    color: "#A6B1B6"
                    font.pixelSize: 15
                }
            }
            Icon {
                id: clear
                objectName: "searchClear"
                anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
                visible: search.text !== ""
                width: visible ? 20 : 0
                icon: "\ue14c"
                size: 20
                color: "#8A979C"
                MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: search.text = "" }
            }
        }

        // Fastest mode
        Rectangle {
            objectName: "fastestRow"
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.bottomMargin: 8
            Layout.preferredHeight: Math.max(64, fastestTexts.implicitHeight + 20)
            radius: 12
            readonly property bool on: page.model.fastestMode
            color: on ? Qt.rgba(app.brand.r, app.brand.g, app.brand.b, 0.08) : "#F2F5F6"
            border.color: on ? app.brand : "transparent"
            RowLayout {
                anchors { fill: parent; leftMargin: 14; rightMargin: 6 }
                spacing: 10
                Icon {
                    icon: "\uea0b"
                    color: parent.parent.on ? app.brand : "#8A979C"
                }
                ColumnLayout {
                    id: fastestTexts
                    Layout.fillWidth: true
                    spacing: 2
                    UiText {
                        Layout.fillWidth: true
                        text: app.t("vpn_fastestMode")
                        elide: Text.ElideRight
                        color: parent.parent.parent.on ? app.brand : "#1F2A2E"
                        font.pixelSize: 15
                        font.bold: true
                    }
                    UiText {
                        Layout.fillWidth: true
                        text: app.t("vpn_fastestModeDesc")
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: parent.parent.parent.on ? app.brand : "#8A979C"
                        font.pixelSize: 12
                    }
                }
                Switch {
                    objectName: "fastestSwitch"
                    checked: page.model.fastestMode
                    onToggled: page.model.setFastestMode(checked)
                }
            }
        }

        ListView {
            id: list
            objectName: "locationsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: page.model.rows
            boundsBehavior: Flickable.StopAtBounds
            // A rebuilt list (a latency push, a favourite) keeps the place the user scrolled to.
            property real keptY: 0
            Connections {
                target: page.model.rows
                function onModelAboutToBeReset() { list.keptY = list.contentY }
                function onModelReset() {
                    list.forceLayout()
                    list.contentY = Math.max(0, Math.min(list.keptY, list.contentHeight - list.height))
                }
            }
            delegate: LocationRow {
                width: list.width
                viewModel: page.model
            }
        }
    }
}
