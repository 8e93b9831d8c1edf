import QtQuick
import Tessal.Kit

// A settings switch that shows `value` and reports only the user's flips
// (switched); a change of `value` from elsewhere, or one the owner refuses,
// never counts as one. Greyed out while disabled.
TessalSwitch {
    id: control

    property bool value

    signal switched(bool on)

    opacity: enabled ? 1 : 0.4
    checked: value
    onToggled: {
        control.switched(control.checked);
        control.checked = Qt.binding(() => control.value);
    }
}
