// The registration form shown in place of the chat home until this device is registered.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import ".."

Flickable {
    id: flick
    objectName: "chatRegisterForm"
    property var form
    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        x: 24
        y: 32
        width: flick.width - 48
        spacing: 12

        UiText {
            objectName: "chatWelcomeTitle"
            Layout.fillWidth: true
            text: app.t("chat_welcomeTitle")
            wrapMode: Text.Wrap
            font.pixelSize: 24
            font.bold: true
        }
        UiText {
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            text: app.t("chat_welcomeDesc")
            wrapMode: Text.Wrap
            color: "#5F6B70"
            font.pixelSize: 15
        }
        UiText {
            text: app.t("chat_userIdLabel")
            font.pixelSize: 14
            font.bold: true
        }
        TextField {
            id: field
            objectName: "chatUserIdField"
            Layout.fillWidth: true
            placeholderText: app.t("chat_userIdPlaceholder")
            text: form.userId
            onTextChanged: form.userId = text
            enabled: !form.submitting
            onAccepted: form.submit()
            font.pixelSize: 16
        }
        Rectangle {
            objectName: "chatRegisterError"
            visible: form.errorText !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: errorRow.implicitHeight + 20
            radius: 8
            color: "#FDECEA"
            RowLayout {
                id: errorRow
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignTop
                    icon: "\ue000"
                    size: 20
                    color: "#D32F2F"
                }
                UiText {
                    objectName: "chatRegisterErrorText"
                    Layout.fillWidth: true
                    text: form.errorText
                    wrapMode: Text.Wrap
                    color: "#B71C1C"
                }
            }
        }
        Button {
            objectName: "chatRegisterButton"
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.preferredHeight: 52
            enabled: !form.submitting
            highlighted: true
            Material.background: app.brand
            onClicked: form.submit()
            contentItem: Item {
                UiText {
                    anchors.centerIn: parent
                    visible: !form.submitting
                    text: app.t("chat_confirmRegistration")
                    color: "white"
                    font.pixelSize: 16
                    font.bold: true
                }
                Spinner {
                    objectName: "chatRegisterSpinner"
                    anchors.centerIn: parent
                    visible: form.submitting
                    width: 22
                    height: 22
                    stroke: 3
                    color: app.brand
                }
            }
        }
    }
}
