// One row of the locations list: a section header, a sub-section title, a node tile or the
// gap after a section, by the row's kind.
import QtQuick
import QtQuick.Layouts
import VornVPN.Screens 1.0

Item {
    id: row
    property var viewModel
    required property int index
    required property string kind
    required property string title
    required property string subtitle
    required property bool favoriteSection
    required property string nodeName
    required property string nodeCode
    required property string flag
    required property bool measured
    required property int bars
    required property color barColour
    required property bool favorite
    required property bool selected
    required property bool divider

    objectName: kind === "node" ? "nodeTile_" + nodeCode : kind === "header" ? "sectionHeader" : ""
    height: kind === "header" ? (favoriteSection ? 52 : 40) : kind === "subheader" ? 32 : kind === "node" ? 52 : 12

    // Section header
    RowLayout {
        visible: row.kind === "header"
        anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16; verticalCenter: parent.verticalCenter }
        spacing: 8
        Icon {
            Layout.alignment: row.favoriteSection ? Qt.AlignTop : Qt.AlignVCenter
            icon: row.favoriteSection ? "\ue838" : "\ue894"
            size: 18
            color: row.favoriteSection ? "#FFB400" : app.brand
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                UiText {
                    objectName: "sectionTitle"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: row.title
                    font.pixelSize: 15
                    font.bold: true
                }
                UiText {
                    objectName: "sectionSubtitle"
                    visible: !row.favoriteSection
                    Layout.maximumWidth: 170
                    elide: Text.ElideRight
                    text: row.subtitle
                    color: "#8A979C"
                    font.pixelSize: 12
                }
            }
            UiText {
                visible: row.favoriteSection
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: row.subtitle
                color: "#8A979C"
                font.pixelSize: 12
            }
        }
    }

    // Sub-section title
    UiText {
        objectName: "subSectionTitle"
        visible: row.kind === "subheader"
        anchors { left: parent.left; right: parent.right; leftMargin: 20; rightMargin: 16; bottom: parent.bottom; bottomMargin: 4 }
        elide: Text.ElideRight
        text: row.title
        color: "#4A5A60"
        font.pixelSize: 13
        font.bold: true
    }

    // Node tile
    Item {
        anchors.fill: parent
        visible: row.kind === "node"
        MouseArea {
            objectName: "nodeTileArea"
            anchors.fill: parent
            enabled: row.kind === "node"
            pressAndHoldInterval: 500
            onClicked: row.viewModel.selectRow(row.index)
            onPressAndHold: row.viewModel.toggleFavoriteRow(row.index)
        }
        Rectangle {
            anchors { fill: parent; leftMargin: 8; rightMargin: 8 }
            radius: 8
            color: row.selected ? Qt.rgba(app.brand.r, app.brand.g, app.brand.b, 0.07) : "transparent"
        }
        FlagItem {
            id: flagImage
            objectName: "flag"
            anchors { left: parent.left; leftMargin: 20; verticalCenter: parent.verticalCenter }
            width: 24
            height: 18
            code: row.kind === "node" ? row.flag : ""
        }
        UiText {
            objectName: "nodeName"
            anchors { left: flagImage.right; leftMargin: 12; right: check.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
            text: row.nodeName
            elide: Text.ElideRight
            color: row.selected ? app.brand : "#1F2A2E"
            font.pixelSize: 15
            font.bold: row.selected
        }
        Icon {
            id: check
            objectName: "selectedCheck"
            anchors { right: speed.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            visible: row.selected
            width: visible ? 20 : 0
            icon: "\ue5ca"
            size: 20
            color: app.brand
        }
        Item {
            id: speed
            anchors { right: star.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            width: 28
            height: 16
            SignalBars {
                visible: row.measured
                count: row.bars
                color: row.barColour
            }
            UiText {
                objectName: "unmeasured"
                anchors.centerIn: parent
                visible: !row.measured
                text: "—"
                color: "#A6B1B6"
            }
        }
        Item {
            id: star
            anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
            width: 18
            height: 18
            Icon {
                objectName: "favoriteStar"
                anchors.centerIn: parent
                visible: row.favorite
                icon: "\ue838"
                size: 18
                color: "#FFB400"
            }
        }
        Rectangle {
            visible: row.divider
            anchors { left: flagImage.right; leftMargin: 12; right: parent.right; rightMargin: 16; bottom: parent.bottom }
            height: 1
            color: "#EEF1F2"
        }
    }
}
