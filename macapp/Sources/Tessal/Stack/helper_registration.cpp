#include "Stack/helper_registration.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <QtGlobal>
#include <fmt/format.h>

#include "Core/shell_word.h"
#include "common/lines.h"
#include "common/process.h"
#include "common/trim_space.h"
#include "macapp/Sources/TessalHelper/caller_allow_list.h"

namespace tessal::app {
namespace {

constexpr std::string_view kUnitName = "tessalapp.helper.service";
// Long enough for somebody to type a password.
constexpr std::chrono::minutes kInstallerLimit{10};

std::filesystem::path underRoot(const std::filesystem::path& root, std::string_view absolute) {
  return root / std::filesystem::path(absolute).relative_path();
}

std::string lastLine(std::string_view text) {
  text = trimSpace(text);
  auto newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// The installer's lines, among them the SHA-256 of each root-owned copy it
// made, stay in the app's log for whoever checks what was installed.
void logInstallerOutput(std::string_view output) {
  Lines lines(output);
  for (std::string_view line; lines.next(line);) {
    if (!trimSpace(line).empty()) qInfo("helper installer: %.*s", static_cast<int>(line.size()), line.data());
  }
}

// pkexec's own words when polkit cannot ask anybody for a password, in
// plain ones; any other reason as it came.
std::string plainReason(const std::string& said) {
  if (said.find("No authentication agent found") != std::string::npos) {
    return "no polkit authentication agent runs in this desktop session, so nothing can ask for an "
           "administrator's password";
  }
  if (said.starts_with("Error getting authority")) {
    return "the polkit service of this computer cannot be reached, so nothing can ask for an administrator's "
           "password";
  }
  return said;
}

}  // namespace

SystemdHelperRegistration::SystemdHelperRegistration(Options options) : options_(std::move(options)) {}

SystemdHelperRegistration SystemdHelperRegistration::forThisApp() {
  Options options;
  options.bundleHelpers = Places::fromSystem().bundleHelpers();
  options.uid = ::getuid();
  options.runningAsRoot = ::geteuid() == 0;
  if (const char* root = std::getenv("TESSAL_HELPER_ROOT"); root != nullptr && *root != '\0') options.root = root;
  return SystemdHelperRegistration(std::move(options));
}

std::filesystem::path SystemdHelperRegistration::installer() const {
  return options_.bundleHelpers / "tessal-helper-install";
}

std::filesystem::path SystemdHelperRegistration::unitFile() const {
  return underRoot(options_.root, "/etc/systemd/system") / kUnitName;
}

HelperServiceStatus SystemdHelperRegistration::status() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options_.bundleHelpers / "tessal-helper", ec)) {
    return HelperServiceStatus::notFound;
  }
  if (!std::filesystem::exists(unitFile(), ec)) return HelperServiceStatus::notRegistered;
  auto link = unitFile().parent_path() / "multi-user.target.wants" / kUnitName;
  bool linked = std::filesystem::is_symlink(link, ec) || std::filesystem::exists(link, ec);
  // The helper's own rule decides whether this user is served.
  helper::CallerAllowList callers(underRoot(options_.root, helper::kDefaultCallersPath).string());
  bool allowed = callers.allows(helperkit::PeerInfo{.pid = ::getpid(), .uid = options_.uid});
  return linked && allowed ? HelperServiceStatus::enabled : HelperServiceStatus::requiresApproval;
}

Status SystemdHelperRegistration::registerService() const {
  std::vector<std::string> argv;
  if (!options_.runningAsRoot) argv = options_.pkexec;
  // Under pkexec the installer also takes the caller from PKEXEC_UID, which
  // must name the same user.
  argv.insert(argv.end(), {installer().string(), "--uid", std::to_string(options_.uid)});
  if (options_.root != "/") argv.insert(argv.end(), {"--root", options_.root.string()});

  ProcessOptions run;
  run.timeout = kInstallerLimit;
  run.combineOutput = true;
  auto ran = runProcess(argv, run);
  if (ran) logInstallerOutput(ran->output);
  std::string reason;
  if (!ran) {
    reason = ran.error().message();
  } else if (auto exited = ran->exitStatus(); !exited) {
    // pkexec: 126 dismissed or not allowed, 127 not authorised.
    std::string said = lastLine(ran->output);
    reason = said.empty() ? exited.error().message() : plainReason(said);
  } else {
    return {};
  }
  return fail(fmt::format("The helper could not be set up ({}).", reason));
}

std::string SystemdHelperRegistration::adminCommand() const {
  // Run by hand there is no PKEXEC_UID: the user is named.
  std::string command = shellWord(installer().string()) + " --uid " + std::to_string(options_.uid);
  if (options_.root != "/") command += " --root " + shellWord(options_.root.string());
  return command;
}

}  // namespace tessal::app
