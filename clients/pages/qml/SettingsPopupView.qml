// The settings page: cluster mode, routing (only where the service places the user in
// China), the device identifier, log collection and the version line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: page
    objectName: "settingsPage"
    signal close()

    property var settings: app.createSettingsState(page)
    Component.onDestruction: settings.dispose()

    Connections {
        target: page.settings
        function onDeviceIdCopied() { copiedDialog.open() }
        function onRestartRequired() { restartDialog.open() }
    }

    Rectangle { anchors.fill: parent; color: "white" }

    Item {
        id: bar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 56
        Icon {
            objectName: "settingsClose"
            anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
            icon: "\ue5cd"
            MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: page.close() }
        }
        UiText {
            anchors.centerIn: parent
            text: app.t("settings_title")
            font.pixelSize: 18
            font.bold: true
        }
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 40, 500)
            x: (scroller.width - width) / 2
            y: 8
            spacing: 16

            // Cluster mode
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                UiText {
                    text: app.t("settings_clusterMode")
                    font.pixelSize: 16
                    font.bold: true
                    Layout.maximumWidth: column.width - 120
                    elide: Text.ElideRight
                }
                Icon {
                    objectName: "clusterInfo"
                    icon: "\ue88f"
                    size: 20
                    color: "#8A979C"
                    MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: clusterDialog.open() }
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "clusterSwitch"
                    checked: page.settings.clusterEnabled
                    onToggled: page.settings.setClusterEnabled(checked)
                }
            }

            Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF1F2" }

            // Routing
            ColumnLayout {
                objectName: "routingBlock"
                visible: page.settings.showSmartRouting
                Layout.fillWidth: true
                spacing: 8
                UiText {
                    text: app.t("settings_routingMode")
                    font.pixelSize: 16
                    font.bold: true
                }
                UiText {
                    Layout.fillWidth: true
                    text: app.t("settings_routingModeDescription")
                    wrapMode: Text.Wrap
                    color: "#7C898E"
                    font.pixelSize: 13
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.preferredHeight: 44
                    radius: 12
                    color: "#F2F5F6"
                    Row {
                        anchors { fill: parent; margins: 4 }
                        Repeater {
                            model: [{ key: "settings_smartRouting", smart: true, name: "smartButton" },
                                    { key: "settings_globalRouting", smart: false, name: "globalButton" }]
                            Rectangle {
                                objectName: modelData.name
                                width: parent.width / 2
                                height: parent.height
                                radius: 9
                                readonly property bool chosen: page.settings.smartMode === modelData.smart
                                color: chosen ? app.brand : "transparent"
                                UiText {
                                    anchors.centerIn: parent
                                    width: Math.min(implicitWidth, parent.width - 12)
                                    elide: Text.ElideRight
                                    text: app.t(modelData.key)
                                    color: parent.chosen ? "white" : "#7C898E"
                                    font.pixelSize: 14
                                    font.bold: parent.chosen
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: modelData.smart ? page.settings.onSmartModePressed()
                                                               : page.settings.onGlobalModePressed()
                                }
                            }
                        }
                    }
                }
            }
            Rectangle { visible: page.settings.showSmartRouting; Layout.fillWidth: true; height: 1; color: "#EEF1F2" }

            // Device identifier
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                UiText {
                    text: app.t("settings_myDeviceId")
                    font.pixelSize: 16
                    font.bold: true
                }
                UiText {
                    Layout.fillWidth: true
                    text: app.t("settings_deviceIdDesc")
                    wrapMode: Text.Wrap
                    color: "#7C898E"
                    font.pixelSize: 13
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.preferredHeight: 48
                    radius: 10
                    color: "#F2F5F6"
                    UiText {
                        objectName: "maskedDeviceId"
                        anchors { left: parent.left; right: copy.left; leftMargin: 14; rightMargin: 8; verticalCenter: parent.verticalCenter }
                        text: page.settings.maskedSecureId
                        elide: Text.ElideRight
                        font.family: "monospace"
                        font.pixelSize: 14
                    }
                    Icon {
                        id: copy
                        objectName: "copyDeviceId"
                        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                        icon: "\ue14d"
                        size: 20
                        color: app.brand
                        MouseArea { anchors.fill: parent; anchors.margins: -10; onClicked: page.settings.copyDeviceId() }
                    }
                }
            }

            Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF1F2" }

            // Log collection
            RowLayout {
                objectName: "logCollectionRow"
                visible: page.settings.logCollectionPersisted
                Layout.fillWidth: true
                spacing: 8
                Icon {
                    icon: "\ue868"
                    size: 20
                    color: "#8A979C"
                }
                UiText {
                    Layout.fillWidth: true
                    text: app.t("settings_logCollection")
                    elide: Text.ElideRight
                    font.pixelSize: 15
                }
                // On, and not to be switched off: the switch takes no input.
                Switch {
                    objectName: "logCollectionSwitch"
                    checked: true
                    checkable: false
                    focusPolicy: Qt.NoFocus
                    MouseArea { anchors.fill: parent }
                }
            }

            // Version: every press counts on the way down.
            Item {
                objectName: "versionArea"
                Layout.fillWidth: true
                Layout.preferredHeight: version.text === "" ? 16 : version.implicitHeight + 16
                UiText {
                    id: version
                    objectName: "versionText"
                    anchors.centerIn: parent
                    text: page.settings.versionText
                    color: "#A6B1B6"
                    font.pixelSize: 12
                }
                MouseArea {
                    anchors.fill: parent
                    onPressed: page.settings.onVersionTap()
                }
            }
        }
    }

    PlainDialog {
        id: clusterDialog
        objectName: "clusterInfoDialog"
        title: app.t("settings_clusterMode")
        buttons: [{ label: "OK", primary: true }]
        UiText {
            Layout.fillWidth: true
            text: app.t("settings_clusterModeInfo")
            wrapMode: Text.Wrap
            color: "#33403F"
        }
    }

    PlainDialog {
        id: copiedDialog
        objectName: "deviceIdCopiedDialog"
        title: app.t("settings_deviceIdCopiedDialogTitle")
        buttons: [{ label: app.t("settings_copiedDialogButtonOK"), primary: true }]
        TextEdit {
            objectName: "copiedDeviceId"
            Layout.fillWidth: true
            text: page.settings.secureId
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            font.pixelSize: 13
            color: "#1F2A2E"
            selectionColor: Qt.rgba(app.brand.r, app.brand.g, app.brand.b, 0.35)
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Icon {
                Layout.alignment: Qt.AlignTop
                icon: "\ue002"
                size: 18
                color: "#F08C00"
            }
            UiText {
                Layout.fillWidth: true
                text: app.t("settings_deviceIdPrivateWarning")
                wrapMode: Text.Wrap
                color: "#F08C00"
                font.pixelSize: 13
            }
        }
    }

    PlainDialog {
        id: restartDialog
        objectName: "logRestartDialog"
        title: app.t("settings_logCollectionEnabled")
        dismissible: false
        buttons: [{ label: app.t("settings_restartNow"), primary: true }]
        onButtonPressed: page.settings.restartNow()
        UiText {
            Layout.fillWidth: true
            text: app.t("settings_restartForLogs")
            wrapMode: Text.Wrap
            color: "#33403F"
        }
    }
}
