#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

namespace tessal::app {
namespace {

// The app's QML modules are linked in statically; a broken registration or
// a module missing from the link only shows when QML imports it.
TEST(QmlModulesTest, KitAndViewsImportWithTheBasicStyle) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\n"
      "import QtQuick.Controls.Basic\n"
      "import Tessal.Kit\n"
      "import Tessal.Views\n"
      "Item { Button { text: \"ok\" } }\n",
      QUrl("qrc:/test.qml"));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
}

}  // namespace
}  // namespace tessal::app
