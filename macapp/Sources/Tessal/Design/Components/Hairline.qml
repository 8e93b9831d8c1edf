import QtQuick
import QtQuick.Layouts
import Tessal.Kit

Rectangle {
    implicitHeight: 1
    Layout.fillWidth: true
    color: Theme.hairlineColor
}
