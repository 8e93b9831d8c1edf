// The built installer, run as root on a bundle of stand-in programs, into a
// temporary root folder (--root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/lines.h"
#include "macapp/Sources/TessalHelperInstall/helper_unit.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::helperinstall {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::writeText;

constexpr uid_t kBundleOwner = 65534;

class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
    fs::create_directories(bundle_);
    fs::copy_file(TESSAL_HELPER_INSTALL_BIN, bundle_ / "tessal-helper-install");
    // Like a bundle its user built: the user's files, private to the user.
    for (std::string_view name : {"tessal-helper", "tunseal"}) {
      writeText(bundle_ / name, "#!/bin/sh\necho " + std::string(name) + "\n");
      ::chmod((bundle_ / name).c_str(), 0700);
      ASSERT_EQ(::chown((bundle_ / name).c_str(), kBundleOwner, kBundleOwner), 0);
    }
    writeText(secret_, "root's secret\n");
    ::chmod(secret_.c_str(), 0600);
    fs::create_directories(root_);
  }

  RunResult install(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {(bundle_ / "tessal-helper-install").string(), "--root", root_.string()});
    return runProgram(args, dir_.path(), env);
  }

  // Every path beneath the root folder.
  std::set<std::string> installed() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      paths.insert(fs::relative(entry.path(), root_).string());
    }
    return paths;
  }

  fs::path libexec() const { return root_ / "usr/local/libexec/tessal"; }
  fs::path unit() const { return root_ / "etc/systemd/system" / kHelperUnitName; }

  testsupport::TempDir dir_;
  fs::path bundle_ = dir_.path() / "Tessal.app/Contents/Helpers";
  fs::path root_ = dir_.path() / "root";
  fs::path secret_ = dir_.path() / "secret";
};

TEST_F(HelperInstallTest, RefusedSourcesLeaveNothingInstalled) {
  struct Row {
    std::string name;
    std::string program;
    std::function<void(const fs::path&)> plant;
    std::string reason;
  } rows[] = {
      {"a link to a secret file", "tessal-helper", [&](const fs::path& p) { fs::create_symlink(secret_, p); },
       "is a symbolic link"},
      {"a hard link to a secret file", "tunseal", [&](const fs::path& p) { fs::create_hard_link(secret_, p); },
       "has more than one link"},
      {"a directory", "tunseal", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"a fifo", "tessal-helper", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"missing", "tunseal", [](const fs::path&) {}, "is missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = bundle_ / row.program;
    const std::string kept = readText(source);
    fs::remove(source);
    row.plant(source);

    auto run = install({"--uid", "4242"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tessal-helper-install: " + source.string() + " " + row.reason + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(installed(), std::set<std::string>{});

    fs::remove(source);
    writeText(source, kept);
  }
}

TEST_F(HelperInstallTest, PrintsTheSha256OfTheRootOwnedCopiesItInstalled) {
  auto run = install({"--uid", "4242"});
  ASSERT_EQ(run.status, 0) << run.err;

  auto digests = runProgram({"sha256sum", (libexec() / "tessal-helper").string(), (libexec() / "tunseal").string()},
                            dir_.path());
  ASSERT_EQ(digests.status, 0) << digests.err;
  EXPECT_EQ(run.out, digests.out + "tessal-helper-install: helper installed for uid 4242\n");
  for (std::string_view name : {"tessal-helper", "tunseal"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readText(libexec() / name), readText(bundle_ / name));
    struct stat st {};
    ASSERT_EQ(::lstat((libexec() / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // No temporary file is left beside them.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(libexec())) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"tessal-helper", "tunseal"}));
}

TEST_F(HelperInstallTest, UidFromFlagAndPkexecMustNameOneUser) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string err;
  } rows[] = {
      {"different users", {"--uid", "1000"}, {{"PKEXEC_UID", "4242"}}, 2,
       "tessal-helper-install: --uid 1000 and PKEXEC_UID 4242 name different users\n"},
      {"neither", {}, {}, 2, "tessal-helper-install: no caller uid (run through pkexec or pass --uid)\n"},
      {"not a uid", {"--uid", "42x"}, {}, 2, "tessal-helper-install: --uid is not a uid: \"42x\"\n"},
      // Under pkexec root would write beneath the caller's folder.
      {"the same user, under pkexec", {"--uid", "4242"}, {{"PKEXEC_UID", "4242"}}, 2,
       "tessal-helper-install: --root is refused under pkexec\n"},
      {"pkexec alone", {}, {{"PKEXEC_UID", "4242"}}, 2, "tessal-helper-install: --root is refused under pkexec\n"},
      {"a flag", {"--uid", "4242"}, {}, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = install(row.args, row.env);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.err, row.err);
    if (row.status != 0) {
      EXPECT_EQ(installed(), std::set<std::string>{});
    }
  }
  EXPECT_EQ(readText(root_ / "etc/tessal/helper-callers"), "4242\n");
}

// systemd's own reading of the written unit, with the installed helper seen
// at its place (/usr/local bound over in a mount namespace of its own).
TEST_F(HelperInstallTest, SystemdAcceptsTheUnitAndSeesItConfined) {
  ASSERT_EQ(install({"--uid", "4242"}).status, 0);
  auto systemd = [&](const std::string& command) {
    return runProgram({"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /usr/local && exec " + command + " \"$1\"",
                       (root_ / "usr/local").string(), unit().string()},
                      dir_.path());
  };
  auto verify = systemd("systemd-analyze verify");
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.out + verify.err, "");

  // What systemd finds open: of the settings asked for, nothing; of the
  // capabilities, network administration alone; of the address families,
  // the four a tunnel uses; of the system calls, the two groups that
  // @system-service holds.
  auto security = systemd("systemd-analyze security --offline=yes");
  ASSERT_EQ(security.status, 0) << security.err;
  std::set<std::string> open;
  Lines lines(security.out);
  for (std::string_view line; lines.next(line);) {
    if (!line.starts_with("✗ ")) continue;
    std::string_view setting = line.substr(std::string_view("✗ ").size());
    setting = setting.substr(0, setting.find(' '));
    if (setting.starts_with("CapabilityBoundingSet=") || setting.starts_with("RestrictAddressFamilies=") ||
        setting.starts_with("SystemCallFilter=") || setting == "NoNewPrivileges=" || setting == "ProtectSystem=" ||
        setting == "ProtectHome=" || setting == "PrivateTmp=" || setting == "ProtectKernelTunables=" ||
        setting == "RestrictSUIDSGID=") {
      open.insert(std::string(setting));
    }
  }
  EXPECT_EQ(open, (std::set<std::string>{"CapabilityBoundingSet=~CAP_NET_ADMIN", "RestrictAddressFamilies=~AF_NETLINK",
                                         "RestrictAddressFamilies=~AF_UNIX", "RestrictAddressFamilies=~AF_(INET|INET6)",
                                         "SystemCallFilter=~@privileged", "SystemCallFilter=~@resources"}))
      << security.out;
  // Of the devices, the pseudo devices and the tunnel device alone: no disk.
  EXPECT_NE(security.out.find("device ACL with some special devices: /dev/net/tun:rw "), std::string::npos)
      << security.out;
}

// On the machine's own root without systemd, the installer starts the
// helper itself: a root daemon that holds standard input, output and error
// and nothing else, not the descriptor the installer got from whoever ran
// it. Run in a mount namespace whose /etc and /usr take the writes
// (overlays on a tmpfs) and whose /run/systemd, if any, is hidden; the
// stand-in helper lists its own descriptors (ls runs in a subshell, so the
// shell holds no redirection of its own meanwhile).
TEST_F(HelperInstallTest, TheHelperItStartsHoldsOnlyTheStandardDescriptors) {
  const std::string installed = "/usr/local/libexec/tessal/tessal-helper";
  if (fs::exists(installed)) GTEST_SKIP() << installed << " is this machine's own";
  const fs::path listed = dir_.path() / "listed";
  writeText(bundle_ / "tessal-helper",
            "#!/bin/sh\nexec sh -c '(ls /proc/$$/fd) > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"' '" + listed.string() + "'\n");
  const fs::path layers = dir_.path() / "layers";
  fs::create_directories(layers);
  const std::string script = R"(set -e
mount -t tmpfs tmpfs "$0"
for top in etc usr; do
  mkdir "$0/$top" "$0/$top.work"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$0/$top,workdir=$0/$top.work" "/$top"
done
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
exec 7</dev/null
exec "$1" --uid 4242)";
  auto run = runProgram({"unshare", "-m", "sh", "-c", script, layers.string(),
                         (bundle_ / "tessal-helper-install").string()},
                        dir_.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(listed); })) << "the helper did not start";
  EXPECT_EQ(readText(listed), "0\n1\n2\n");
}

}  // namespace
}  // namespace tessal::helperinstall
