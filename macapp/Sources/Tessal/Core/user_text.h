#pragma once
// User-facing texts of the cloud clients: looked up in the app's translations
// by their English text, which is shown as it stands when none exists. Texts
// with inserted values use %1, %2 and are filled by one multi-argument arg(),
// so an inserted value holding "%1" is never substituted again.

#include <QCoreApplication>
#include <QString>

namespace tessal::app {

inline QString userText(const char* english) { return QCoreApplication::translate("Tessal", english); }

}  // namespace tessal::app
