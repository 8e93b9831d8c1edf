import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A large number and its label on one baseline.
RowLayout {
    id: pair

    property string value
    property string label

    spacing: 8

    TabularDigits {
        objectName: "statValue"
        text: pair.value
        font: Theme.font(28, Font.Normal)
        color: Theme.ink
        Layout.alignment: Qt.AlignBaseline
    }
    KitText {
        text: pair.label
        color: Theme.bodyText
        Layout.alignment: Qt.AlignBaseline
    }
}
