import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One load figure: its label and value text over a thin bar as full as
// `fraction` (a number, or undefined/null when unknown: an empty track).
// One colour at every level; the bar has no thresholds.
ColumnLayout {
    id: meter

    property string label  // a text key, shown translated when a translation exists
    property var fraction
    property string value

    // How full the bar is drawn: fraction held to 0…1, 0 when absent.
    function fill(f) {
        if (typeof f !== "number" || isNaN(f))
            return 0;
        return Math.min(Math.max(f, 0), 1);
    }

    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        spacing: 0
        KitText {
            objectName: "meterLabel"
            text: qsTr(meter.label)
            color: Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
        }
        TabularDigits {
            objectName: "meterValue"
            text: meter.value
            font: Theme.font(14, Font.Normal)
            color: Theme.ink
            Layout.alignment: Qt.AlignVCenter
        }
    }
    Item {
        objectName: "meterBar"
        implicitHeight: 6
        Layout.fillWidth: true
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: Theme.paper
        }
        Rectangle {
            objectName: "meterFill"
            height: parent.height
            width: parent.width * meter.fill(meter.fraction)
            radius: height / 2
            color: Theme.signalDeep
        }
    }
}
