// tessal-helper-install [--uid UID] [--root DIR]: installs the root helper as
// a system service. Run as root, usually through pkexec by the app
// (Tessal.app/Contents/Helpers/tessal-helper-install).
//
// Copies tessal-helper and tunseal from this program's own folder into a
// root-owned folder, so the service never runs a program from the
// user-writable bundle, and prints the SHA-256 of each copy the way sha256sum
// does, for the administrator who approved the installation; writes the
// systemd unit naming that copy; adds the caller's uid to the helper's
// allow-list; writes the polkit actions the app asks the owner to confirm
// (polkit_policy.h); and enables and starts the helper (helper_service.h).
// The uid is pkexec's PKEXEC_UID or --uid (caller_uid.h).
//
// --root installs into another root folder (for tests): nothing is started.
// It is refused under pkexec (PKEXEC_UID set): root would write beneath a
// folder the calling user chose, through links the user laid there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/flags.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/sha256_hex.h"
#include "common/unique_fd.h"
#include "macapp/Sources/TessalHelperInstall/bundle_program.h"
#include "macapp/Sources/TessalHelperInstall/caller_list_entry.h"
#include "macapp/Sources/TessalHelperInstall/caller_uid.h"
#include "macapp/Sources/TessalHelperInstall/helper_service.h"
#include "macapp/Sources/TessalHelperInstall/helper_unit.h"
#include "macapp/Sources/TessalHelperInstall/polkit_policy.h"

namespace {

namespace fs = std::filesystem;
using namespace tessal;
using namespace tessal::helperinstall;

constexpr std::string_view kLibexec = "/usr/local/libexec/tessal";
constexpr std::string_view kPrograms[] = {"tessal-helper", "tunseal"};

int failWith(const Error& err, int status) {
  std::fputs(fmt::format("tessal-helper-install: {}\n", err.message()).c_str(), stderr);
  return status;
}

fs::path underRoot(const fs::path& root, std::string_view absolute) {
  return root / fs::path(absolute).relative_path();
}

std::optional<std::string_view> nonEmpty(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional(text);
}

// A folder of root's, mode 0755, made when missing.
Status rootFolder(const fs::path& path) {
  if (auto made = makeDirs(path.string(), 0755); !made) return made;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(osError("open", path.string(), errno));
  if (::fchown(fd.get(), 0, 0) != 0) return fail(osError("chown", path.string(), errno));
  if (::fchmod(fd.get(), 0755) != 0) return fail(osError("chmod", path.string(), errno));
  return {};
}

struct Program {
  std::string_view name;
  std::string bytes;
};

// Both programs of the bundle, read before anything is written, so a refused
// one leaves nothing installed.
Result<std::vector<Program>> readPrograms() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(osError("readlink", "/proc/self/exe", ec.value()));
  const std::string folder = self.parent_path().string();
  UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return fail(osError("open", folder, errno));
  std::vector<Program> programs;
  for (std::string_view name : kPrograms) {
    auto bytes = readBundleProgram(folderFd.get(), folder, name);
    if (!bytes) return fail(bytes.error());
    programs.push_back({name, std::move(*bytes)});
  }
  return programs;
}

Status install(const fs::path& root, uid_t uid) {
  auto programs = readPrograms();
  if (!programs) return fail(programs.error());

  const fs::path libexec = underRoot(root, kLibexec);
  const fs::path units = underRoot(root, "/etc/systemd/system");
  const fs::path callers = underRoot(root, "/etc/tessal/helper-callers");
  const fs::path policy = underRoot(root, kPolkitPolicyPath);
  for (const fs::path& folder : {libexec, units, callers.parent_path(), policy.parent_path()}) {
    if (auto made = rootFolder(folder); !made) return made;
  }
  for (const Program& program : *programs) {
    const fs::path target = libexec / program.name;
    if (auto written = writeFileAtomic(target, program.bytes, 0755); !written) return written;
    std::fputs(fmt::format("{}  {}\n", sha256Hex(program.bytes), target.string()).c_str(), stdout);
  }
  const std::string helper = std::string(kLibexec) + "/tessal-helper";
  if (auto written = writeFileAtomic(units / kHelperUnitName, helperUnitText(helper), 0644); !written) {
    return written;
  }
  if (auto added = addCaller(callers, uid); !added) return added;
  if (auto written = writeFileAtomic(policy, polkitPolicyText(), 0644); !written) return written;
  // Enabling comes last: the app counts the helper as set up once it is enabled.
  return enableHelper({.root = root, .unitFolder = units, .helperPath = helper});
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(022);
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

  flags::FlagSet flags("tessal-helper-install");
  std::string uidFlag;
  std::string root;
  flags.stringVar(uidFlag, "uid", "", "the user to serve; through pkexec, the caller (PKEXEC_UID)");
  flags.stringVar(root, "root", "", "install beneath this folder instead of / and start nothing (tests)");
  if (auto parsed = flags.parse({argv + 1, argv + argc}); !parsed) {
    return is(parsed.error(), flags::ErrHelp) ? 0 : 2;
  }
  if (!flags.args().empty()) return failWith(Error("unknown argument: " + flags.args().front()), 2);

  const char* pkexecUid = std::getenv("PKEXEC_UID");
  auto uid = callerUid(nonEmpty(uidFlag), nonEmpty(pkexecUid == nullptr ? "" : pkexecUid));
  if (!uid) return failWith(uid.error(), 2);
  if (pkexecUid != nullptr && !root.empty()) return failWith(Error("--root is refused under pkexec"), 2);
  if (::geteuid() != 0) return failWith(Error("must run as root"), 1);

  if (auto installed = install(root.empty() ? "/" : root, *uid); !installed) return failWith(installed.error(), 1);
  std::fputs(fmt::format("tessal-helper-install: helper installed for uid {}\n", *uid).c_str(), stdout);
  return 0;
}
