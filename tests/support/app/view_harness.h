#pragma once
// A view of the app loaded offscreen over an AppState built on fakes
// (app_state_fixture.h): the view's visible texts in reading order, its
// buttons pressed by objectName, keys, one PNG per state for a person to
// look at. What the view did shows in the fixture and here: addresses
// opened (f.opener.opened), settings written (f.defaults.writes), the
// agent's and runner's calls (f.agent, f.vm), and the state's hooks the
// harness records in `calls`. A removal sheet gets a real procedure over
// the rig (removal_rig.h), whose owner answers as the test says.
//
// A test prepares files under f.places first, then start()s the state,
// sets what it needs through the state's setters and show()s the view.

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppState/account_removal.h"
#include "AppState/app_state.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/qml_window.h"
#include "tests/support/app/removal_rig.h"

namespace tessal::app::testing {

class ViewHarness {
 public:
  AppState& start(AppConfig config = AppConfig::shared()) {
    AppState& state = f.make(std::move(config));
    state.requestShowWindow = [this] { calls.push_back("requestShowWindow"); };
    state.minimizeToMenuBar = [this] { calls.push_back("minimizeToMenuBar"); };
    state.makeRemovalProcedure = [this, &state](const RemovalRequest& request) -> std::unique_ptr<QObject> {
      calls.push_back("removalProcedure");
      auto made = std::make_unique<AccountRemoval::Procedure>(state, request.mode, request.resume, rig.services());
      procedure = made.get();
      return made;
    };
    return state;
  }
  AppState& app() { return *f.state; }

  // A type of the Views module (or any QML the `imports` line reaches) at
  // `size`, its `app` the state (started with the shared configuration if
  // the test did not). Fails the test when the view does not load.
  void show(const QString& type, QSize size, const QString& imports = "import Tessal.Views") {
    if (!f.state) start();
    const QString file = folder_.filePath(type + ".harness.qml");
    std::ofstream(file.toStdString()) << QStringLiteral("import QtQuick\n%1\n%2 { width: %3; height: %4 }\n")
                                             .arg(imports, type)
                                             .arg(size.width())
                                             .arg(size.height())
                                             .toStdString();
    window_ = std::make_unique<QmlWindow>(file);
    ASSERT_TRUE(window_->errors().isEmpty()) << window_->errors().toStdString();
    // Once the window is up, as the main window does: a sheet needs it to open.
    window_->root()->setProperty("app", QVariant::fromValue<QObject*>(f.state.get()));
  }
  QmlWindow& window() { return *window_; }

  // The item of that name anywhere in the window, popups included (their
  // items have no QObject parent in the view: the walk goes by items).
  QQuickItem* find(const QString& objectName) const { return qobject_cast<QQuickItem*>(object(objectName)); }
  // Likewise for objects that are not items, a popup itself for one.
  QObject* object(const QString& objectName) const { return search(window_->view().contentItem(), objectName); }

  // The visible texts under `from` (the whole window when null) in reading
  // order: a button as "[label]", "[label](off)" when disabled; a run of
  // tabular digits as its one text.
  QStringList texts(const QQuickItem* from = nullptr) const {
    QStringList out;
    collect(from ? from : window_->view().contentItem(), out);
    return out;
  }
  QStringList textsOf(const QString& objectName) const {
    const QQuickItem* item = find(objectName);
    return item ? texts(item) : QStringList{"<no " + objectName + ">"};
  }

  // A text item's text as laid out: "\n" where a shown line ends (a copy
  // holds no break). Read after a frame.
  QString shownLines(const QString& objectName) {
    window_->view().grabWindow();
    QQuickItem* item = find(objectName);
    if (item == nullptr) return "<no " + objectName + ">";
    const QString text = item->property("text").toString();
    QString out;
    qreal lineTop = 0;
    for (int i = 0; i < text.size(); ++i) {
      QRectF at;
      QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, i));
      if (i > 0 && at.y() > lineTop) out += '\n';
      lineTop = at.y();
      out += text[i];
    }
    return out;
  }

  // Clicks the middle of a visible, enabled item; fails the test otherwise.
  void press(const QString& objectName) {
    QQuickItem* item = find(objectName);
    ASSERT_NE(item, nullptr) << objectName.toStdString();
    ASSERT_TRUE(item->isVisible()) << objectName.toStdString();
    ASSERT_TRUE(item->isEnabled()) << objectName.toStdString();
    window_->view().grabWindow();  // a frame first: layouts place the item
    window_->click(item, {item->width() / 2, item->height() / 2});
  }
  void key(Qt::Key key) { QTest::keyClick(&window_->view(), key); }
  QImage grab(const QString& name) { return window_->grab(name); }

  // Turns the real event loop and the virtual clock until `done` (at most
  // 30 s of real time), moving the clock by `step` at each turn; a step of
  // 0 leaves the clock alone, so whatever waits on it holds still.
  [[nodiscard]] bool settle(const std::function<bool()>& done,
                            std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    return QTest::qWaitFor(
        [&] {
          f.scheduler.runPending();
          if (done()) return true;
          if (step.count() > 0) f.scheduler.advance(step);
          return false;
        },
        30000);
  }

  AppStateFixture f;
  Rig rig{f};
  std::vector<std::string> calls;  // the state's hooks, in order
  QPointer<AccountRemoval::Procedure> procedure;  // the last one made, while its sheet lives

 private:
  static QObject* search(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    if (QObject* child = item->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return child;
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = search(child, name)) return found;
    }
    return nullptr;
  }
  static void collect(const QQuickItem* item, QStringList& out) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickAbstractButton")) {
      out << "[" + item->property("text").toString() + "]" + (item->isEnabled() ? "" : "(off)");
      return;
    }
    if (item->property("digitWidth").isValid()) {  // TabularDigits: one text of many glyphs
      out << item->property("text").toString();
      return;
    }
    if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
      if (const QString text = item->property("text").toString(); !text.isEmpty()) out << text;
    }
    for (const QQuickItem* child : item->childItems()) collect(child, out);
  }

  QTemporaryDir folder_;
  std::unique_ptr<QmlWindow> window_;  // before f goes: the view reads the state
};

}  // namespace tessal::app::testing
