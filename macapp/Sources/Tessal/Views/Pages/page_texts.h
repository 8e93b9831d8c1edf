#pragma once
// Texts of the window's pages that insert more than one value, seen from
// QML as PageTexts.addressesBound(3). Each is one translatable English text
// filled by one multi-argument arg(), as the cloud clients' texts are.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

// "1 address bound", "2 addresses bound": every address of this computer,
// bound or not.
QString addressesBoundText(int count);

class PageTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static QString addressesBound(int count) { return addressesBoundText(count); }
};

}  // namespace tessal::app
