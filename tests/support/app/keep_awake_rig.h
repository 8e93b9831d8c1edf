#pragma once
// What keeps a computer awake, on a test's own: a private session bus (the
// real dbus-daemon on a socket in a temporary folder), the desktop's
// inhibitors on it (tessal_inhibit_standin, each recording its calls; the
// real xdg-desktop-portal in front of one), and
// a systemd-inhibit stand-in whose every holder leaves a file named after
// its pid. Everything the rig started ends with it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QString>
#include <QStringList>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

class KeepAwakeRig {
 public:
  // The bus name each way of the stand-in takes.
  static QString serviceOf(const std::string& way) {
    if (way == "portal") return "org.freedesktop.portal.Desktop";
    if (way == "gnome") return "org.gnome.SessionManager";
    if (way == "pm") return "org.freedesktop.PowerManagement";
    return "org.freedesktop.impl.portal.desktop.tessaltest";
  }

  KeepAwakeRig() {
    writeExecutable(logindStandin(), "#!/bin/sh\n"
                                     "d=\"$(dirname \"$0\")/holders\"; mkdir -p \"$d\"\n"
                                     "echo \"$*\" > \"$d/.$$\" && mv \"$d/.$$\" \"$d/$$\"\n"
                                     "while [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
  }
  ~KeepAwakeRig() {
    disconnect();
    for (auto& [way, pid] : standins_) end(pid);
    if (daemon_ > 0) end(daemon_);
  }

  // Starts the bus; false (with the reason in the test's failure) when it
  // does not come up. Its configuration is the test's own: it starts no
  // service this machine has installed (a real portal would answer in place
  // of the stand-ins), only those in `serviceDir` when given.
  [[nodiscard]] bool startBus(const std::filesystem::path& serviceDir = {}) {
    const auto socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>"
                          << (serviceDir.empty() ? "" : "<servicedir>" + serviceDir.string() + "</servicedir>")
                          << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    auto started = startProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork"}, {});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return false;
    daemon_ = *started;
    return testsupport::busAnswers(QString::fromStdString(address_));
  }
  const std::string& address() const { return address_; }

  // A connection of the app's to the bus, by a name of the test's.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
  }
  void disconnect() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    names_.clear();
  }

  // How a stand-in answers Inhibit: it grants; it refuses with an error;
  // (the portal) it answers with the request and then reports failure in
  // the request's Response.
  enum class Answer { grant, refuse, failInResponse };

  // Starts the stand-in of `way` ("portal", "gnome", "pm", "portal-backend"),
  // answering every Inhibit so, and waits until its name is on the bus.
  [[nodiscard]] bool start(const std::string& way, Answer answer = Answer::grant) {
    std::vector<std::string> argv{TESSAL_INHIBIT_STANDIN, address_, way, record(way).string()};
    if (answer == Answer::refuse) argv.push_back("refuse");
    if (answer == Answer::failInResponse) argv.push_back("fail");
    return startService(way, serviceOf(way), argv, {});
  }
  // Starts the real xdg-desktop-portal on the bus, its Inhibit handed to the
  // stand-in "portal-backend" (started first), or with no backend for
  // Inhibit (the portal then has no Inhibit interface), and waits for its name.
  [[nodiscard]] bool startRealPortal(bool inhibit = true) {
    const auto portals = dir_.path() / "portals";
    std::filesystem::create_directories(portals);
    if (inhibit) {
      std::ofstream(portals / "tessaltest.portal") << "[portal]\nDBusName=" << serviceOf("portal-backend").toStdString()
                                                    << "\nInterfaces=org.freedesktop.impl.portal.Inhibit;\n"
                                                       "UseIn=tessaltest\n";
    }
    return startService("portal", serviceOf("portal"), {"/usr/libexec/xdg-desktop-portal"},
                        {{"DBUS_SESSION_BUS_ADDRESS", address_},
                         {"XDG_DESKTOP_PORTAL_DIR", portals.string()},
                         {"XDG_CURRENT_DESKTOP", "tessaltest"}});
  }
  // Ends the stand-in of `way` (or the real portal): its name leaves the bus.
  void stop(const std::string& way) {
    auto it = standins_.find(way);
    if (it == standins_.end()) return;
    end(it->second);
    standins_.erase(it);
  }

  // The stand-in of `way` (or the real portal) stops answering anything
  // until thaw, as a busy one does.
  void freeze(const std::string& way) { signal(way, SIGSTOP); }
  void thaw(const std::string& way) { signal(way, SIGCONT); }

  // What the stand-in of `way` recorded, one call a line.
  QStringList calls(const std::string& way) const {
    if (!std::filesystem::exists(record(way))) return {};
    return QString::fromStdString(testsupport::readText(record(way))).split('\n', Qt::SkipEmptyParts);
  }
  // Each Inhibit a stand-in granted has its release after it, and no other call is there.
  bool allReleased(const std::string& way) const {
    int open = 0;
    for (const auto& call : calls(way)) {
      if (call.contains(" Inhibit ") && !call.endsWith(" refused") && !call.endsWith(" failed")) ++open;
      if (call.contains(" Close ") || call.contains("Uninhibit ") || call.contains("UnInhibit ")) --open;
      if (open < 0) return false;
    }
    return open == 0;
  }

  std::filesystem::path logindStandin() const { return dir_.path() / "logind" / "systemd-inhibit"; }
  // The logind holders started so far, and those still running.
  int logindHolders() const { return static_cast<int>(holderPids().size()); }
  int logindHoldersRunning() const {
    int running = 0;
    for (pid_t pid : holderPids()) running += gone(pid) ? 0 : 1;
    return running;
  }

 private:
  std::filesystem::path record(const std::string& way) const { return dir_.path() / (way + ".calls"); }
  bool startService(const std::string& way, const QString& name, const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    auto started = startProcess(argv, env);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return false;
    standins_[way] = *started;
    auto watcher = QDBusConnection::connectToBus(QString::fromStdString(address_), "keep-awake-rig");
    bool up = QTest::qWaitFor([&] { return watcher.interface()->isServiceRegistered(name).value(); },
                              static_cast<int>(testsupport::scaled(std::chrono::seconds(10)).count()));
    QDBusConnection::disconnectFromBus("keep-awake-rig");
    return up;
  }
  void signal(const std::string& way, int number) {
    auto it = standins_.find(way);
    if (it != standins_.end()) ::kill(it->second, number);
  }
  std::vector<pid_t> holderPids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "logind/holders", ec)) {
      auto name = entry.path().filename().string();
      if (!name.starts_with('.')) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  static void end(pid_t pid) {
    ::kill(pid, SIGCONT);  // a frozen one too
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  testsupport::TempDir dir_;
  std::string address_;
  pid_t daemon_ = 0;
  std::map<std::string, pid_t> standins_;
  QStringList names_;
};

}  // namespace tessal::app::testing
