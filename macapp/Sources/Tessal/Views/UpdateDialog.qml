import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The update check's answer in a small window of its own. It shows itself
// when a check ends: after one the user asked for always, after an
// automatic one only when a newer version exists. Versions and the failure
// come from the feed and the network: plain text only (KitText).
Window {
    id: dialog

    property var updater: null
    readonly property string result: updater ? updater.result : ""
    readonly property bool hasPage: updater !== null && updater.downloadPage !== ""

    title: qsTr("Software Update")
    flags: Qt.Dialog
    modality: Qt.NonModal
    color: Theme.paper
    width: 440
    height: layout.implicitHeight + 48
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    // Shows the answer to a check that ended: any answer the user asked
    // for, only a newer version otherwise.
    function present(userInitiated) {
        if (!userInitiated && dialog.updater.result !== "newer") return;
        dialog.show();
        dialog.raise();
        dialog.requestActivate();
    }

    Connections {
        target: dialog.updater
        function onCheckFinished(userInitiated) { dialog.present(userInitiated) }
    }

    RowLayout {
        id: layout
        x: 24
        y: 24
        width: dialog.width - 48
        spacing: 18

        TessalMark {
            size: 44
            Layout.alignment: Qt.AlignTop
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            KitText {
                objectName: "updateHeading"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font: Theme.font(15, Font.DemiBold)
                text: dialog.result === "newer" ? qsTr("A new version of Tessal is available.")
                    : dialog.result === "upToDate" ? qsTr("Tessal is up to date.")
                    : dialog.result === "failed" ? qsTr("The update check failed.")
                    : ""
            }

            KitText {
                objectName: "updateDetail"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Theme.bodyText
                font: Theme.font(13, Font.Normal)
                // One value per text, so a "%1" in a version is never filled again.
                text: !dialog.updater ? ""
                    : dialog.result === "newer"
                        ? qsTr("Tessal %1 is available.").arg(dialog.updater.newerVersion) + " "
                          + qsTr("You have %1.").arg(dialog.updater.currentVersion) + " "
                          + (dialog.hasPage ? qsTr("Download it from its page; Tessal never installs updates by itself.")
                                            : qsTr("The update feed names no secure (https) download page."))
                    : dialog.result === "upToDate"
                        ? qsTr("Version %1 is the newest version available.").arg(dialog.updater.currentVersion)
                    : dialog.updater.failure
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 10
                spacing: 10

                Item { Layout.fillWidth: true }

                TessalSecondaryButton {
                    objectName: "updateClose"
                    compact: true
                    text: dialog.hasPage && dialog.result === "newer" ? qsTr("Not Now") : qsTr("OK")
                    onClicked: dialog.close()
                }

                TessalPrimaryButton {
                    objectName: "updateOpenPage"
                    compact: true
                    visible: dialog.hasPage && dialog.result === "newer"
                    text: qsTr("Open Download Page")
                    onClicked: {
                        dialog.updater.openDownloadPage();
                        dialog.close();
                    }
                }
            }
        }
    }
}
