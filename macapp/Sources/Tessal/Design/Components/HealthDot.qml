import QtQuick

Rectangle {
    implicitWidth: 7
    implicitHeight: 7
    radius: width / 2
}
