import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// The apps of this computer, those needing attention first, at most six.
ColumnLayout {
    id: section

    // The one AppState.
    property var app: null
    readonly property var instances: app && app.instances ? app.instances : []
    readonly property int hidden: PopoverApps.hiddenCount(instances.length)

    spacing: 10

    Eyebrow { text: qsTr("Your apps") }
    KitText {
        visible: section.instances.length === 0
        // Waiting for the sign-in, the apps are only unknown: nothing says none run.
        text: section.app && section.app.sessionExpired ? qsTr("Your apps show here again once you sign in.")
                                                        : qsTr("Nothing running yet. Install your first app.")
        font: Theme.font(13, Font.Normal)
        color: Theme.bodyText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    ColumnLayout {
        objectName: "appRows"
        visible: section.instances.length > 0
        spacing: 2
        Layout.fillWidth: true
        Repeater {
            model: PopoverApps.shown(section.instances)
            AppRow {
                id: appRow
                required property var modelData
                app: section.app // qmllint disable unqualified
                instance: appRow.modelData
            }
        }
        KitText {
            visible: section.hidden > 0
            text: qsTr("and %1 more").arg(section.hidden)
            font: Theme.font(12, Font.Normal)
            color: Theme.muted
            Layout.leftMargin: 8
        }
    }
}
