import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// Every kit component in its states, for the view tests' grabs (saved
// under the build tree) and for a person to look at.
Rectangle {
    id: gallery
    width: 820
    height: 1300
    color: Theme.paper

    property int quietClicks: 0
    property int choiceClicks: 0
    property var menuPicks: []

    ColumnLayout {
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 14

        RowLayout {
            spacing: 12
            TessalPrimaryButton { objectName: "primary"; text: "Continue" }
            TessalPrimaryButton { objectName: "primaryCompact"; text: "Continue"; compact: true }
            TessalPrimaryButton { objectName: "primaryDisabled"; text: "Continue"; enabled: false }
            TessalSecondaryButton { objectName: "secondary"; text: "Open <b>logs</b>" }
            TessalSecondaryButton { text: "Compact"; compact: true }
            TessalQuietButton { objectName: "quiet"; text: "Not now"; onClicked: gallery.quietClicks++ }
        }
        RowLayout {
            spacing: 12
            TessalSecondaryButton { objectName: "secondaryDisabled"; text: "Check again"; enabled: false }
            TessalQuietButton { objectName: "quietDisabled"; text: "Later"; enabled: false }
        }
        TessalPrimaryButton { text: "Full width"; fullWidth: true }

        RowLayout {
            spacing: 12
            StatusBadge { text: "Idle"; tone: BadgeTone.Neutral }
            StatusBadge { objectName: "badgeGood"; text: "Live"; tone: BadgeTone.Good }
            StatusBadge { text: "Slow"; tone: BadgeTone.Warning }
            StatusBadge { text: "Down"; tone: BadgeTone.Bad }
            StatusPill { tone: PillTone.Signal; text: "signal" }
            StatusPill { tone: PillTone.Mist; text: "mist" }
            StatusPill { objectName: "pillInert"; tone: PillTone.Inert; text: "inert" }
            StatusPill { objectName: "pillDanger"; tone: PillTone.Danger; text: "straße" }
            HealthDot { color: Theme.systemGreen }
            HealthDot { color: Theme.systemRed }
        }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            TessalSection {
                objectName: "sectionAccessoryOnly"
                Layout.preferredWidth: 240
                accessory: StatusPill { tone: PillTone.Mist; text: "new" }
                KitText { text: "Accessory, no title" }
            }
            TessalSection {
                objectName: "sectionPlain"
                Layout.preferredWidth: 240
                KitText { text: "Neither title nor accessory" }
            }
            TintCard {
                title: "Tinted"
                Layout.preferredWidth: 240
                KitText { text: "<i>as it comes</i>"; objectName: "markupText" }
            }
        }

        TessalSection {
            objectName: "sectionLongFooter"
            title: "Storage"
            footer: "A long footer note. ".repeat(25)
            SpecRow { label: "Disk"; value: "120 GB"; symbol: "internaldrive" }
            SpecRow { objectName: "specLong"; label: "Address"; value: "a-very-long-value-".repeat(8) + "end" }
            Hairline {}
            SpecRow { label: "Processor"; value: "x86_64" }
        }

        RowLayout {
            spacing: 24
            Eyebrow { objectName: "eyebrow"; text: "Apps on this Mac" }
            StatPair { objectName: "stat111"; value: "111"; label: "requests" }
            StatPair { objectName: "stat888"; value: "888"; label: "requests" }
            TessalMark { size: 20 }
            TessalMark { objectName: "markWithWord"; size: 20; withWordmark: true }
        }

        TessalSection {
            title: "Settings"
            Layout.fillWidth: true
            SettingRow {
                label: "Open at login"
                detail: "Starts Tessal when you sign in. ".repeat(6)
                TessalSwitch { objectName: "switchOn"; checked: true; text: "Open at login" }
            }
            SettingRow {
                label: "Keep awake"
                TessalSwitch { checked: false; text: "Keep awake" }
            }
            SettingRow {
                label: "Interface"
                ValueMenu {
                    objectName: "valueMenu"
                    options: ["simple", "advanced"]
                    selection: "developer"
                    onPicked: value => gallery.menuPicks = gallery.menuPicks.concat([value])
                }
            }
            ChoiceRow {
                objectName: "choiceSelected"
                title: "Simple"
                detail: "The essentials."
                selected: true
            }
            ChoiceRow {
                objectName: "choiceOther"
                title: "Advanced"
                onClicked: gallery.choiceClicks++
            }
        }

        // On a tint, so the paper track shows.
        Rectangle {
            color: Theme.coolGrey
            Layout.fillWidth: true
            implicitHeight: meters.implicitHeight + 20
            RowLayout {
                id: meters
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 20
                LoadMeter { objectName: "meterHalf"; label: "CPU"; fraction: 0.5; value: "50 %"; Layout.fillWidth: true }
                LoadMeter { objectName: "meterOver"; label: "Memory"; fraction: 1.7; value: "17.0 GB"; Layout.fillWidth: true }
                LoadMeter { objectName: "meterUnder"; label: "Disk"; fraction: -0.2; value: "0 B"; Layout.fillWidth: true }
                LoadMeter { objectName: "meterAbsent"; label: "Load"; value: "—"; Layout.fillWidth: true }
            }
        }

        RowLayout {
            spacing: 16
            StepDots { objectName: "dots26"; index: 2; total: 6 }
            StepDots { objectName: "dots0"; index: 0; total: 0 }
            StepDots { objectName: "dotsOut"; index: -1; total: 3 }
            TessalLogoShape { objectName: "logoShape"; width: 101; height: 90 }
            SymbolIcon { objectName: "symbolSeal"; name: "checkmark.seal.fill"; color: Theme.systemGreen; size: 24 }
            SymbolIcon { name: "exclamationmark.triangle"; color: Theme.systemOrange; size: 24 }
        }
    }
}
