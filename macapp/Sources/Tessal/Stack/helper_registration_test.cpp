/*
 * Tests SystemdHelperRegistration and HelperManager against a bundle folder holding two small
 * shell scripts as the helper and tunseal, plus the real installer, with a private root folder to
 * install into. The pkexec command is swapped for scripts that pass the installer through, fake a
 * pkexec run, refuse, cancel or report a missing polkit agent or service. Every test except the
 * pkexec-failure and status-text tests needs root and skips otherwise, because the installer
 * writes root-owned files and status() checks ownership. status() is read before and after each
 * install to show it follows only the files on disk.
 */
#include "Stack/helper_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QXmlStreamReader>
#include <map>

#include "Stack/helper_manager.h"
#include "common/sha256_hex.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

// The uid being registered; it must show up in the allow-list and as "--uid 4242" in the
// administrator's command.
constexpr uid_t kUser = 4242;

// Mode ends as 0750 (owner rwx, group r-x, nothing for others), enough for the "#!/bin/sh" scripts
// to be executed by the owner.
void writeProgram(const fs::path& path, std::string_view text) {
  writeText(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A bundle with stand-ins for the helper and tunseal, the real installer,
// and an empty root folder to install into.
class HelperRegistrationTest : public ::testing::Test {
 protected:
  // The helper and tunseal scripts differ in text, so each SHA-256 line the installer prints can
  // be matched to its own copy; root_ starts empty so a refused install can be shown to leave it
  // untouched.
  void SetUp() override {
    helpers_ = places_.places().bundleHelpers();
    root_ = places_.root() / "root";
    fs::create_directories(root_);
    writeProgram(helpers_ / "tessal-helper", "#!/bin/sh\necho helper\n");
    writeProgram(helpers_ / "tunseal", "#!/bin/sh\necho tunseal\n");
    fs::copy_file(TESSAL_HELPER_INSTALLER, helpers_ / "tessal-helper-install");
  }

  // Options is filled in field order: root, bundleHelpers, uid, pkexec, runningAsRoot.
  SystemdHelperRegistration registration(std::vector<std::string> pkexec, bool asRoot = false) const {
    return SystemdHelperRegistration({root_, helpers_, kUser, std::move(pkexec), asRoot});
  }
  // A pkexec stand-in: a script of this name with this body.
  std::vector<std::string> pkexec(std::string_view name, std::string_view body) const {
    // The script lives beside root_, not inside it, so it never counts against
    // fs::is_empty(root_); it receives the installer's command line as "$@".
    auto path = places_.root() / name;
    writeProgram(path, "#!/bin/sh\n" + std::string(body) + "\n");
    return {path.string()};
  }
  fs::path units() const { return root_ / "etc/systemd/system"; }
  fs::path callers() const { return root_ / "etc/tessal/helper-callers"; }

  testing::FakePlaces places_;
  fs::path helpers_;
  fs::path root_;
};

// Only owner uid and permission bits are compared; masking with 07777 drops the file-type bits, so
// a regular file with st_mode 0100644 compares as 0644.
struct Owner {
  uid_t uid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
Owner ownerOf(const fs::path& path) {
  struct stat st {};
  // lstat does not follow symlinks; on failure the zeroed stat gives uid 0 and mode 0, and the
  // failing path is reported.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode & 07777};
}

// The steps build on one another in order, each changing one thing, so a step's expected status is
// due to that change alone.
TEST_F(HelperRegistrationTest, StatusComesFromTheFiles) {
  // The chown calls below need root.
  if (::geteuid() != 0) GTEST_SKIP() << "the allow-list must be root-owned";
  // status() never runs the pkexec command, so "false" is enough.
  auto reg = registration({"false"});
  auto link = units() / "multi-user.target.wants/tessalapp.helper.service";
  struct Step {
    std::string name;
    std::function<void()> change;
    HelperServiceStatus want;
  } steps[] = {
      {"no unit", [] {}, HelperServiceStatus::notRegistered},
      {"unit without link",
       [&] {
         fs::create_directories(units());
         writeText(units() / "tessalapp.helper.service", "[Service]\n");
       },
       HelperServiceStatus::requiresApproval},
      {"linked, no allow-list",
       [&] {
         fs::create_directories(link.parent_path());
         // The relative target resolves inside root_, next to the unit file.
         fs::create_symlink("../tessalapp.helper.service", link);
       },
       HelperServiceStatus::requiresApproval},
      {"uid missing from the allow-list",
       [&] {
         fs::create_directories(callers().parent_path());
         // The list exists with sane mode 0644 but without 4242, so the missing uid is the only
         // defect.
         writeText(callers(), "1000\n");
         ::chmod(callers().c_str(), 0644);
       },
       HelperServiceStatus::requiresApproval},
      {"uid listed", [&] { writeText(callers(), "1000\n4242\n"); }, HelperServiceStatus::enabled},
      {"allow-list not root-owned", [&] { ASSERT_EQ(::chown(callers().c_str(), 1000, 1000), 0); },
       HelperServiceStatus::requiresApproval},
      {"allow-list writable by others",
       [&] {
         // Ownership goes back to root so that mode 0666 is the only defect; the next step shows a
         // missing bundle helper reports notFound even in this state.
         ASSERT_EQ(::chown(callers().c_str(), 0, 0), 0);
         ::chmod(callers().c_str(), 0666);
       },
       HelperServiceStatus::requiresApproval},
      {"no helper in the bundle", [&] { fs::remove(helpers_ / "tessal-helper"); }, HelperServiceStatus::notFound},
  };
  for (auto& step : steps) {
    step.change();
    EXPECT_EQ(reg.status(), step.want) << step.name;
  }
}


// Registers through HelperManager twice and checks that files, owners, modes, the unit, the enable
// link and the allow-list end as they would on a real system, with the uid listed once.
TEST_F(HelperRegistrationTest, InstallerLeavesRootOwnedCopiesAUnitNamingThemAndTheUidListedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  // Runs the installer as root, as an administrator's sudo would: under
  // pkexec the installer refuses a root folder.
  auto reg = registration(pkexec("sudo-like", "exec \"$@\""));
  // Nothing has been installed into the empty root yet.
  EXPECT_EQ(reg.status(), HelperServiceStatus::notRegistered);
  // The capture must exist before the first registration so it sees exactly the three installer
  // lines listed below, in that order.
  testing::LogCapture log;
  ASSERT_TRUE(HelperManager::registerHelper(reg));
  auto libexec = root_ / "usr/local/libexec/tessal";
  // The digests the installer printed, for whoever checks the copies.
  EXPECT_EQ(testing::LogCapture::captured(),
            (std::vector<std::string>{
                "helper installer: " + sha256Hex("#!/bin/sh\necho helper\n") + "  " + (libexec / "tessal-helper").string(),
                "helper installer: " + sha256Hex("#!/bin/sh\necho tunseal\n") + "  " + (libexec / "tunseal").string(),
                "helper installer: tessal-helper-install: helper installed for uid 4242"}));
  // Run twice so a doubled uid or link would show in the checks that follow.
  ASSERT_TRUE(HelperManager::registerHelper(reg));  // again: nothing doubles

  EXPECT_EQ(readText(libexec / "tessal-helper"), "#!/bin/sh\necho helper\n");
  EXPECT_EQ(readText(libexec / "tunseal"), "#!/bin/sh\necho tunseal\n");
  EXPECT_EQ(ownerOf(libexec / "tessal-helper"), (Owner{0, 0755}));
  EXPECT_EQ(ownerOf(libexec / "tunseal"), (Owner{0, 0755}));
  EXPECT_EQ(ownerOf(libexec), (Owner{0, 0755}));
  std::string unit = readText(units() / "tessalapp.helper.service");
  // ExecStart names the installed path as seen from the target system, without the root_ prefix.
  EXPECT_NE(unit.find("\nExecStart=/usr/local/libexec/tessal/tessal-helper serve\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find(helpers_.string()), std::string::npos) << "the unit runs the bundle's copy";
  EXPECT_EQ(ownerOf(units() / "tessalapp.helper.service"), (Owner{0, 0644}));
  EXPECT_EQ(fs::read_symlink(units() / "multi-user.target.wants/tessalapp.helper.service"),
            "../tessalapp.helper.service");
  EXPECT_EQ(readText(callers()), "4242\n");
  EXPECT_EQ(ownerOf(callers()), (Owner{0, 0644}));
  EXPECT_EQ(reg.status(), HelperServiceStatus::enabled);
  EXPECT_EQ(HelperManager::statusText(reg), "Active");

  // A second user joins the list; the first stays.
  auto other = SystemdHelperRegistration({root_, helpers_, 1000, pkexec("sudo-like", "exec \"$@\""), false});
  ASSERT_TRUE(other.runInstaller());
  EXPECT_EQ(readText(callers()), "4242\n1000\n");
}

// Tests keep the helper's files in a root folder of their own; through
// pkexec that is refused, and the app says why.
TEST_F(HelperRegistrationTest, ThroughPkexecARootFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  // The script sets PKEXEC_UID before running the installer, which is enough for the installer to
  // act as under pkexec and refuse the --root folder.
  auto reg = registration(pkexec("pkexec-4242", "PKEXEC_UID=4242 exec \"$@\""));
  auto registered = reg.registerService();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(),
            "The helper could not be set up (tessal-helper-install: --root is refused under pkexec).");
  // The refusal comes before any file is written.
  EXPECT_TRUE(fs::is_empty(root_));
}

// runningAsRoot is set and pkexec points at a missing file, so success proves the installer ran
// without pkexec.
TEST_F(HelperRegistrationTest, AsRootTheInstallerRunsWithoutPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  auto reg = registration({"/nonexistent/pkexec"}, true);
  ASSERT_TRUE(reg.registerService());
  EXPECT_EQ(readText(callers()), "4242\n");
  EXPECT_EQ(reg.status(), HelperServiceStatus::enabled);
}

// Each action of a polkit policy: its message and its defaults, in order.
std::map<std::string, std::vector<std::string>> policyActions(const std::string& xml) {
  std::map<std::string, std::vector<std::string>> actions;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  std::string action;
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    auto name = reader.name().toString().toStdString();
    if (name == "action") {
      action = reader.attributes().value("id").toString().toStdString();
      // Creates the entry even for an action with no message or defaults, so it still shows up in
      // the comparison.
      actions[action];
    } else if (name == "message" || name.starts_with("allow_")) {
      // readElementText reads up to the element's end tag, so nested text becomes one value such
      // as "allow_any=no".
      actions[action].push_back(name + "=" + reader.readElementText().toStdString());
    }
  }
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
  return actions;
}

TEST_F(HelperRegistrationTest, InstallerLaysDownThePolkitActionsRootOwned) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  ASSERT_TRUE(registration({"/nonexistent/pkexec"}, true).registerService());

  auto policy = root_ / "usr/share/polkit-1/actions/tessalapp.macapp.policy";
  EXPECT_EQ(ownerOf(policy), (Owner{0, 0644}));
  EXPECT_EQ(ownerOf(policy.parent_path()), (Owner{0, 0755}));
  // Each action asks an active session for the user's own password and refuses inactive or remote
  // ones outright.
  auto ownPassword = [](const std::string& message) {
    return std::vector<std::string>{"message=" + message, "allow_any=no", "allow_inactive=no", "allow_active=auth_self"};
  };
  EXPECT_EQ(policyActions(readText(policy)),
            (std::map<std::string, std::vector<std::string>>{
                {"tessalapp.macapp.clear-leftovers",
                 ownPassword("delete data from an earlier Tessal setup on this computer")},
                {"tessalapp.macapp.leave-account",
                 ownPassword("remove this computer from your Tessal account and delete its data")},
            }));
  // polkit's own document type, where this machine has it.
  const fs::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  // Validation runs only where both xmllint and polkit's DTD are present; --nonet keeps xmllint
  // from fetching anything.
  if (fs::exists("/usr/bin/xmllint") && fs::exists(dtd)) {
    auto valid = testsupport::runProgram({"/usr/bin/xmllint", "--noout", "--nonet", "--dtdvalid", dtd.string(),
                                          policy.string()},
                                         places_.root());
    EXPECT_EQ(valid.status, 0) << valid.err;
  }
}

// Needs no root: pkexec fails before the installer runs, so nothing is written and each case can
// reuse the fixture.
TEST_F(HelperRegistrationTest, RefusedOrMissingPkexecNamesTheInstaller) {
  std::string installer = (helpers_ / "tessal-helper-install").string();
  struct Case {
    std::string name;
    std::vector<std::string> pkexec;
    std::string reason;
  } cases[] = {
      {"missing", {"/nonexistent/pkexec"}, "fork/exec /nonexistent/pkexec: no such file or directory"},
      {"refused", pkexec("pkexec-refusing", "echo 'Error executing command as another user: Not authorized' >&2; exit 127"),
       "Error executing command as another user: Not authorized"},
      {"cancelled", pkexec("pkexec-cancelled", "exit 126"), "exit status 126"},
      // polkit cannot ask anybody: what is missing, in plain words.
      {"no authentication agent",
       pkexec("pkexec-no-agent",
              "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127"),
       "no polkit authentication agent runs in this desktop session, so nothing can ask for an administrator's "
       "password"},
      {"no polkit service",
       pkexec("pkexec-no-authority",
              "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or "
              "directory' >&2; exit 127"),
       "the polkit service of this computer cannot be reached, so nothing can ask for an administrator's password"},
  };
  for (const auto& c : cases) {
    auto reg = registration(c.pkexec);
    auto registered = HelperManager::registerHelper(reg);
    ASSERT_FALSE(registered) << c.name;
    EXPECT_EQ(registered.error().message(), "The helper could not be set up (" + c.reason + ").") << c.name;
    // The installer path needs no quoting here, and --root is added because root_ is not "/".
    EXPECT_EQ(reg.adminCommand(), installer + " --uid 4242 --root " + root_.string()) << c.name;
    // A failed pkexec leaves the root folder as it was.
    EXPECT_EQ(reg.status(), HelperServiceStatus::notRegistered) << c.name;
  }
}

// The administrator's command works as typed into a root shell (no sudo: a
// Debian installed with a root password has none for its first user), from
// a bundle whose path needs quoting.
TEST_F(HelperRegistrationTest, TheAdministratorsCommandWorksInAShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  // The apostrophe forces quoting: inside single quotes it becomes '\'' (close, escaped quote,
  // reopen), as the expected command shows.
  const fs::path odd = places_.root() / "it's a bundle" / "Helpers";
  fs::create_directories(odd);
  for (const char* name : {"tessal-helper", "tunseal", "tessal-helper-install"}) {
    fs::copy_file(helpers_ / name, odd / name);
  }
  const SystemdHelperRegistration reg({root_, odd, kUser, {"/nonexistent/pkexec"}, false});
  const std::string command = reg.adminCommand();
  EXPECT_EQ(command, "'" + places_.root().string() +
                         "/it'\\''s a bundle/Helpers/tessal-helper-install' --uid 4242 --root " + root_.string());
  // Runs the exact string through /bin/sh as root, the way an administrator would type it.
  auto ran = testsupport::runProgram({"/bin/sh", "-c", command}, places_.root());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(readText(callers()), "4242\n");
  EXPECT_EQ(reg.status(), HelperServiceStatus::enabled);
}

TEST(HelperManagerTest, StatusTexts) {
  EXPECT_EQ(HelperManager::plistName, "tessalapp.helper.plist");
  EXPECT_EQ(HelperManager::statusText(HelperServiceStatus::notRegistered), "Not set up");
  EXPECT_EQ(HelperManager::statusText(HelperServiceStatus::enabled), "Active");
  EXPECT_EQ(HelperManager::statusText(HelperServiceStatus::requiresApproval),
            QString::fromUtf8("Approval required \xE2\x80\x94 an administrator's password for the installer"));
  EXPECT_EQ(HelperManager::statusText(HelperServiceStatus::notFound), "Not found (check bundle/Contents/Helpers)");
  EXPECT_EQ(HelperManager::statusText(HelperServiceStatus::other), "Unknown");
}

}  // namespace
}  // namespace tessal::app
