// The home screen: support and settings buttons, title, status, the connect button and the
// server section. Everything it shows comes from the home state (`app.home`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: page
    objectName: "vpnHomePage"

    readonly property var home: app.home
    readonly property bool compact: main.height < 420
    readonly property real gap: compact ? 8 : 16
    readonly property real slot: compact ? 140 : 180

    Component.onCompleted: home.initState()
    Component.onDestruction: home.dispose()

    // The watchers start after the first frame has been drawn.
    Connections {
        target: page.Window.window
        enabled: !page.firstFrameSeen
        function onFrameSwapped() {
            page.firstFrameSeen = true
            Qt.callLater(home.firstFrameDrawn)
        }
    }
    property bool firstFrameSeen: false

    Rectangle {
        anchors.fill: parent
        color: "white"
    }

    // Header: support at the left, settings at the right.
    Item {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 64

        Rectangle {
            id: supportButton
            objectName: "supportButton"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            radius: 12
            color: "white"
            border.color: "#E3E8EA"
            Icon {
                anchors.centerIn: parent
                icon: "\ue311"
                color: "#4A5A60"
            }
            MouseArea {
                id: supportArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: home.openSupport()
            }
            ToolTip.visible: supportArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: app.t("supportGroup")

            Rectangle {
                objectName: "unreadBadge"
                visible: home.badgeText !== ""
                anchors { right: parent.right; top: parent.top; rightMargin: -6; topMargin: -6 }
                height: 20
                width: Math.max(20, badgeLabel.implicitWidth + 10)
                radius: 10
                color: "#FF3B30"
                border.color: "white"
                border.width: 2
                UiText {
                    id: badgeLabel
                    objectName: "unreadBadgeText"
                    anchors.centerIn: parent
                    text: home.badgeText
                    color: "white"
                    font.pixelSize: 11
                    font.bold: true
                }
            }
        }

        Item {
            objectName: "settingsButton"
            anchors { right: parent.right; rightMargin: 16; verticalCenter: parent.verticalCenter }
            width: 44
            height: 44
            enabled: home.developerMode
            opacity: home.developerMode ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 300 } }
            Icon {
                anchors.centerIn: parent
                icon: "\ue8b8"
                color: "#4A5A60"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: home.showSettingsPopup()
            }
        }
    }

    Flickable {
        id: main
        objectName: "homeScroller"
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom }
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: main.width
            height: main.contentHeight
            spacing: 0

            Item { Layout.fillHeight: true }

            UiText {
                objectName: "homeTitle"
                Layout.alignment: Qt.AlignHCenter
                text: app.t("appTitle")
                font.pixelSize: 32
                font.bold: true
                MouseArea {
                    anchors.fill: parent
                    onClicked: home.onTitleTapped()
                }
            }

            Item { Layout.preferredHeight: page.gap; Layout.fillHeight: true }

            Item {
                id: statusBox
                objectName: "statusBox"
                Layout.fillWidth: true
                Layout.preferredHeight: statusNow.implicitHeight
                property string shown: home.statusText
                property color shownColor: home.statusColor
                UiText {
                    id: statusBefore
                    anchors.horizontalCenter: parent.horizontalCenter
                    font.pixelSize: 16
                    opacity: 0
                }
                UiText {
                    id: statusNow
                    objectName: "statusText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, statusBox.width - 32)
                    elide: Text.ElideRight
                    text: statusBox.shown
                    color: statusBox.shownColor
                    font.pixelSize: 16
                }
                onShownChanged: fade.restart()
                Connections {
                    target: home
                    function onVpnStatusChanged() {
                        statusBefore.text = statusNow.text
                        statusBefore.color = statusNow.color
                    }
                }
                ParallelAnimation {
                    id: fade
                    NumberAnimation { target: statusBefore; property: "opacity"; from: 1; to: 0; duration: 300 }
                    NumberAnimation { target: statusNow; property: "opacity"; from: 0; to: 1; duration: 300 }
                }
            }

            Item { Layout.preferredHeight: page.gap / 2; Layout.fillHeight: true }

            Item {
                objectName: "connectButtonSlot"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: page.slot
                Layout.preferredHeight: page.slot
                VpnConnectButton {
                    id: connectButton
                    anchors.centerIn: parent
                    size: Math.min(150, page.slot - 20)
                    status: home.vpnStatus
                    busy: home.busy
                    onTapped: home.handleVpnToggle()
                }
            }

            Item { Layout.preferredHeight: page.gap; Layout.fillHeight: true }

            ColumnLayout {
                objectName: "serverSection"
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                UiText {
                    Layout.alignment: Qt.AlignHCenter
                    text: app.t("server")
                    color: "#8A979C"
                    font.pixelSize: 13
                }
                Rectangle {
                    objectName: "serverPill"
                    Layout.preferredWidth: 240
                    Layout.preferredHeight: 56
                    radius: 28
                    color: "#F4F7F8"
                    border.color: "#E3E8EA"

                    Item {
                        id: star
                        objectName: "starButton"
                        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
                        width: 52
                        Icon {
                            objectName: "starIcon"
                            anchors.centerIn: parent
                            size: 22
                            icon: home.starKind === "none" ? "\ue80b"
                                : home.starKind === "favorite" ? "\ue838" : "\ue83a"
                            color: home.starKind === "favorite" ? "#FFB400" : "#8A979C"
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: home.starKind !== "none"
                            onClicked: home.onStarTapped()
                        }
                    }
                    Rectangle {
                        id: divider
                        anchors { left: star.right; verticalCenter: parent.verticalCenter }
                        width: 1
                        height: 28
                        color: "#DDE3E5"
                    }
                    Item {
                        objectName: "nodePart"
                        anchors { left: divider.right; right: parent.right; top: parent.top; bottom: parent.bottom }
                        ColumnLayout {
                            anchors { left: parent.left; right: chevron.left; leftMargin: 12; rightMargin: 4;
                                      verticalCenter: parent.verticalCenter }
                            spacing: 2
                            UiText {
                                objectName: "nodeLine"
                                Layout.fillWidth: true
                                text: home.nodeLine
                                elide: Text.ElideRight
                                font.pixelSize: 15
                                font.bold: true
                            }
                            UiText {
                                objectName: "serversLine"
                                Layout.fillWidth: true
                                text: home.serversLine
                                elide: Text.ElideRight
                                color: app.brand
                                font.pixelSize: 12
                            }
                        }
                        Icon {
                            id: chevron
                            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                            icon: "\ue5cc"
                            color: "#8A979C"
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: home.showLocationSelector()
                        }
                    }
                }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 16 }
        }
    }
}
