import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit

// A borderless pop-up menu over a list of values. Its label is title() of
// the selection, even when that value is not among the options. Choosing an
// item sets `selection` and emits picked(value), also for the current one,
// so the caller's write happens again.
AbstractButton {
    id: control

    property var selection
    property var options: []
    // The caller's function from a value to its display text.
    property var title: value => String(value)
    readonly property alias menu: menu

    readonly property string checkmarkSymbol: "checkmark"

    signal picked(var value)

    function titleOf(value) {
        const format = control.title;
        return typeof format === "function" ? format(value) : String(value);
    }

    padding: 0
    contentItem: KitText {
        text: control.titleOf(control.selection)
    }
    onClicked: menu.open()

    Menu {
        id: menu
        y: control.height

        // Qt 6.4's linter does not see this file's ids from inside a delegate.
        // qmllint disable unqualified
        Instantiator {
            model: control.options
            delegate: MenuItem {
                id: item
                required property var modelData
                readonly property bool current: item.modelData === control.selection
                readonly property string symbol: item.current ? control.checkmarkSymbol : ""
                text: control.titleOf(item.modelData)
                contentItem: Row {
                    spacing: 6
                    leftPadding: item.current ? 0 : 20
                    SymbolIcon {
                        visible: item.current
                        name: item.symbol
                        color: Theme.ink
                        size: 14
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    KitText {
                        text: item.text
                    }
                }
                onTriggered: {
                    control.selection = item.modelData;
                    control.picked(item.modelData);
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
