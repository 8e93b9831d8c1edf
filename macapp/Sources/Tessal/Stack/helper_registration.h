#pragma once
// Registration of the root helper as a system service: a systemd unit
// "tessalapp.helper.service" whose program is a root-owned copy of the
// bundle's helper, and the caller allow-list "/etc/tessal/helper-callers".
// The bundle's installer "Contents/Helpers/tessal-helper-install" does the
// work as root.
//
// status() reads files only (the views ask on every redraw). registerService
// and runInstaller wait for an administrator's password: run them off the
// main thread.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/places.h"
#include "common/error.h"

namespace tessal::app {

enum class HelperServiceStatus { notRegistered, enabled, requiresApproval, notFound, other };

class HelperRegistration {
 public:
  virtual ~HelperRegistration() = default;
  virtual HelperServiceStatus status() const = 0;
  // Installs, enables and starts the helper for this user. Errors say in
  // plain words why, also when polkit cannot ask for a password (no
  // authentication agent, no polkit service); adminCommand is what an
  // administrator runs by hand instead. What the installer prints (the
  // SHA-256 of each copy it installed) goes to the app's log.
  [[nodiscard]] virtual Status registerService() const = 0;
  // The approval step, openApprovalSettings on the Mac, where it opens the
  // Login Items settings: here an administrator approves this user by typing
  // a password for the installer, so it runs the installer as registerService
  // does.
  [[nodiscard]] virtual Status runInstaller() const = 0;
  // What an administrator types, as root, in a terminal to do the same by
  // hand; "" where there is no such command.
  virtual std::string adminCommand() const = 0;
  // Whether the app runs as root, so the installer runs at once and nobody
  // is asked for a password.
  virtual bool runsAsRoot() const = 0;
};

class SystemdHelperRegistration final : public HelperRegistration {
 public:
  struct Options {
    std::filesystem::path root = "/";
    std::filesystem::path bundleHelpers;
    uid_t uid = 0;
    // The command that runs the installer as root after asking for a password.
    std::vector<std::string> pkexec = {"pkexec"};
    bool runningAsRoot = false;
  };

  explicit SystemdHelperRegistration(Options options);
  // This user, the running bundle, the machine's own root; TESSAL_HELPER_ROOT,
  // when set and not empty, stands for "/" instead (tests of the whole app
  // keep a registered helper there).
  static SystemdHelperRegistration forThisApp();

  HelperServiceStatus status() const override;
  Status registerService() const override;
  Status runInstaller() const override { return registerService(); }

  std::filesystem::path installer() const;
  // "'<installer>' --uid <uid>", the path quoted for the shell; without
  // sudo, which a Debian installed with a root password does not give.
  std::string adminCommand() const override;
  bool runsAsRoot() const override { return options_.runningAsRoot; }
  std::filesystem::path unitFile() const;

 private:
  Options options_;
};

}  // namespace tessal::app
