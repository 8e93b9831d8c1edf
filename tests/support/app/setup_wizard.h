#pragma once
// The first-run set-up (OnboardingView) in the view harness, on a machine
// of fixed facts gathered as on a real one (os-release, DMI, uname's
// machine, memory): a supported desktop unless the test says otherwise.
// Steps are reached as a user reaches them, and read once their slide has
// ended: the step on screen, its texts, its step dots as a screen reader
// reads them.

#include <gtest/gtest.h>

#include <QMetaObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/system_requirement.h"
#include "tests/support/app/view_harness.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

struct FixedMachine {
  bool matchingArchitecture = true;
  double memoryGiB = 32;
  std::optional<std::string> chassisType;  // the DMI file's text; none: no file
  // This user's access to the engine, as the set-up's check finds it.
  std::function<EngineStatus()> engine = [] { return EngineStatus{{EngineAccess::usable, ""}, "ada"}; };
};

class SetupWizard {
 public:
  explicit SetupWizard(ViewHarness& h) : h_(h) {}

  // Before the state starts: the facts it and the wizard read.
  void useMachine(const FixedMachine& m) {
    namespace fs = std::filesystem;
    machineSet_ = true;
    const fs::path root = dir_.path();
    auto write = [&](const char* relative, const std::string& text) {
      fs::create_directories((root / relative).parent_path());
      testsupport::writeText(root / relative, text);
    };
    write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    write("proc/cpuinfo", "model name\t: Example CPU @ 3.0GHz\n");
    write("sys/class/dmi/id/product_name", "Precision 3660");
    if (m.chassisType) write("sys/class/dmi/id/chassis_type", *m.chassisType);
    const bool amd64 = std::string(SystemRequirement::buildArchitecture) == "amd64";
    const std::string machine = amd64 == m.matchingArchitecture ? "x86_64" : "aarch64";
    MacFactSources& s = h_.f.facts;
    s.root = root;
    s.hostName = [] { return std::optional<std::string>("studio"); };
    s.machine = [machine] { return std::optional<std::string>(machine); };
    s.memoryBytes = [bytes = static_cast<uint64_t>(m.memoryGiB * 1073741824.0)] { return std::optional(bytes); };
    s.onlineProcessors = [] { return 8; };
    s.engine = m.engine;
    s.rootVolume = [] { return std::optional<std::pair<uint64_t, uint64_t>>({500000000000ULL, 123400000000ULL}); };
  }

  // The state on the machine (the default one unless the test chose).
  AppState& start() {
    if (h_.f.state) return *h_.f.state;
    if (!machineSet_) useMachine({});
    return h_.start();
  }
  void show(QSize size = {820, 720}) {
    start();
    h_.show("OnboardingView", size, "import Tessal.Onboarding");
  }

  QObject* model() const { return h_.window().root()->property("model").value<QObject*>(); }
  QQuickItem* stack() const { return h_.find("steps"); }
  // The step view the wizard shows (the one coming in while it slides).
  QQuickItem* current() const { return stack()->property("currentItem").value<QQuickItem*>(); }
  QString currentName() const { return current() ? current()->objectName() : QString(); }

  // Waits until `name` is on screen and its slide has ended.
  [[nodiscard]] bool reach(const QString& name) {
    return h_.settle([&] { return currentName() == name && !stack()->property("busy").toBool(); },
                     std::chrono::milliseconds(0));
  }
  QStringList texts() const { return h_.texts(current()); }
  // What a screen reader says of the step dots; empty when none show.
  QString dots() const {
    auto* dotsItem = current()->findChild<QQuickItem*>("stepDots");
    if (!dotsItem || !dotsItem->isVisible()) return {};
    for (QObject* child : dotsItem->children()) {
      if (QByteArray(child->metaObject()->className()).startsWith("QQuickAccessibleAttached")) {
        return child->property("name").toString();
      }
    }
    return "<no accessible name>";
  }

 private:
  ViewHarness& h_;
  testsupport::TempDir dir_;
  bool machineSet_ = false;
};

}  // namespace tessal::app::testing
