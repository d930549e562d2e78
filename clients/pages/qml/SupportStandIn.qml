// Where the support chat's home page goes; it only leads back until the chat is there.
import QtQuick
import QtQuick.Layouts

Item {
    id: page
    objectName: "chatHomePage"
    signal back()

    Rectangle { anchors.fill: parent; color: "white" }
    RowLayout {
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
        height: 44
        Icon {
            objectName: "chatBack"
            icon: "\ue5c4"
            MouseArea { anchors.fill: parent; onClicked: page.back() }
        }
        UiText {
            Layout.fillWidth: true
            text: app.t("chat_supportCenter")
            font.pixelSize: 18
            font.bold: true
        }
    }
}
