import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The frame of a set-up step: logo and step dots, a card at most 460 wide
// (symbol, title, subtitle, the step's content), then the footer at most
// as wide as the card; centred both ways in the space offered.
Item {
    id: scaffold

    property string symbol
    property color symbolTone: Theme.ink
    property string title
    property string subtitle
    // {index, total}, or null for no step dots.
    property var step: null
    default property alias content: cardBody.data
    property alias footer: footerSlot.data

    implicitWidth: frame.implicitWidth + 48
    implicitHeight: frame.implicitHeight + 48

    ColumnLayout {
        id: frame
        anchors.centerIn: parent
        width: Math.min(460, scaffold.width - 48)
        spacing: 24

        ColumnLayout {
            spacing: 10
            Layout.alignment: Qt.AlignHCenter
            TessalLogoShape {
                color: Theme.ink
                Layout.preferredWidth: 34
                Layout.preferredHeight: 30
                Layout.alignment: Qt.AlignHCenter
            }
            StepDots {
                objectName: "stepDots"
                visible: scaffold.step !== null
                index: scaffold.step ? scaffold.step.index : 0
                total: scaffold.step ? scaffold.step.total : 0
                Layout.alignment: Qt.AlignHCenter
            }
        }

        TessalCard {
            objectName: "onboardingCard"
            padding: 24
            Layout.fillWidth: true

            ColumnLayout {
                width: parent.width
                spacing: 16
                SymbolIcon {
                    name: scaffold.symbol
                    color: scaffold.symbolTone
                    size: 32
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 2
                }
                ColumnLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    KitText {
                        text: scaffold.title
                        font: Theme.font(20, Font.Medium)
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    KitText {
                        visible: scaffold.subtitle !== ""
                        text: scaffold.subtitle
                        color: Theme.systemSecondary
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    id: cardBody
                    spacing: 10
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            id: footerSlot
            objectName: "onboardingFooter"
            spacing: 10
            Layout.fillWidth: true
        }
    }
}
