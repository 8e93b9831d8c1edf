/*
 * Tests SystemCheck on machines built from fixed files in a temporary root: os-release,
 * debian_version, the DMI chassis type and product name, and cpuinfo. Lambdas supply the host
 * name, architecture, memory, processor count and disk. Tables cover which Debian releases and
 * derivatives are supported and the exact refusal texts, which chassis values or models count as a
 * laptop, and the low-memory threshold. Other cases cover acknowledgements kept in a SettingsFile,
 * notice order, the engine's advice texts and commands with "Check again", and the rows shown.
 * Each case builds a fresh SystemCheck from gathered facts.
 */
#include "Onboarding/system_check.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <optional>

#include "Core/settings_file.h"
#include "Platform/system_requirement.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// The build's architecture as the refusal text names it. amd64 maps to uname's x86_64, and any
// other build takes aarch64 as its own.
const std::string buildArch(SystemRequirement::buildArchitecture);
// uname's names of the build's architecture and of the other one.
const char* const matchingMachine = buildArch == "amd64" ? "x86_64" : "aarch64";
const char* const otherMachine = buildArch == "amd64" ? "aarch64" : "x86_64";

// This is the default os-release: plain Debian with VERSION_ID 12, which the table shows is
// supported.
const char* const debian12 = "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n";
// Builds an Ubuntu os-release whose VERSION_ID keeps only major.minor. For "22.04.4 LTS" the
// search starts after the first dot and cuts at the next dot or space, at index 5, giving "22.04".
// For "24.04 LTS" it cuts at the space, also at index 5.
std::string ubuntu(const std::string& version) {
  return "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu " + version + "\"\nVERSION_ID=\"" +
         version.substr(0, version.find_first_of(". ", version.find('.') + 1)) + "\"\n";
}
// This is the refusal for plain Debian below 12, or with a VERSION_ID that is missing or not a
// number.
const QString tooOld = "tessal requires Debian 12 or newer. Update Debian to continue.";
// This is the refusal for the other architecture, and it names the build's architecture.
const QString otherArchitecture =
    QString("tessal requires an %1 machine. This machine isn't supported.").arg(QString::fromStdString(buildArch));

// A machine of fixed facts: uname's machine, os-release, the DMI chassis
// type and the memory, gathered by MacInfo as on a real machine.
struct Machine {
  // By default the machine is supported and raises no warning: the build's architecture, Debian
  // 12, no chassis file and 32 GiB.
  const char* machine = matchingMachine;
  std::optional<std::string> osRelease = debian12;
  std::optional<std::string> debianVersion;  // /etc/debian_version; none: no file
  std::optional<std::string> chassis;  // the file's text; none: no file
  double memoryGiB = 32;
  std::string model = "Precision 3660";

  // Each present file is written under a fresh temporary root, and MacFactSources points there, so
  // MacInfo::current parses them like real files. An empty optional writes no file, which is how
  // the "no os-release" and "no chassis" cases are made.
  MacInfo gather() const {
    testsupport::TempDir dir;
    auto write = [&](const char* relative, const std::string& text) {
      fs::create_directories((dir.path() / relative).parent_path());
      testsupport::writeText(dir.path() / relative, text);
    };
    if (osRelease) write("etc/os-release", *osRelease);
    if (debianVersion) write("etc/debian_version", *debianVersion);
    if (chassis) write("sys/class/dmi/id/chassis_type", *chassis);
    write("sys/class/dmi/id/product_name", model);
    write("proc/cpuinfo", "model name\t: Example CPU @ 3.0GHz\n");
    MacFactSources s;
    s.root = dir.path();
    s.hostName = [] { return std::optional<std::string>("studio"); };
    s.machine = [m = std::string(machine)] { return std::optional<std::string>(m); };
    // GiB are turned into bytes with 2^30, so 8 GiB gives 8589934592 bytes.
    s.memoryBytes = [bytes = static_cast<uint64_t>(memoryGiB * 1073741824.0)] { return std::optional(bytes); };
    s.onlineProcessors = [] { return 8; };
    // The Storage row shows "123 GB free", which matches the second value, 123400000000, with no
    // decimals.
    s.rootVolume = [] { return std::optional<std::pair<uint64_t, uint64_t>>({500000000000ULL, 123400000000ULL}); };
    return MacInfo::current(s);
  }
};

// Each test gets its own temporary home and settings file, so stored acknowledgements never carry
// into another test.
class SystemCheckTest : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  SettingsFile defaults{home.path() / "preferences.json"};
};

// Returns the notice ids in order, so a test can compare notice order without the texts.
std::vector<SystemCheck::NoticeId> ids(const SystemCheck& check) {
  std::vector<SystemCheck::NoticeId> out;
  for (const auto& notice : check.notices()) out.push_back(notice.id);
  return out;
}

TEST_F(SystemCheckTest, SupportedMachinesTable) {
  using N = SystemCheck::NoticeId;
  // Rows show several rules. VERSION_ID is read as a number: 12.5 passes, while "trixie/sid" and a
  // missing one fail. Debian testing passes by its debian_version codename. A derivative named by
  // ID_LIKE, alone or in a list, is judged by the codename in debian_version, not by its own
  // number. ID_LIKE must match "debian" as a whole word. The architecture reason takes precedence
  // over the version.
  struct Row {
    const char* name;
    Machine machine;
    bool supported;
    QString reason;  // when not supported
  } rows[] = {
      {"debian 12", {}, true, {}},
      {"debian 11", {.osRelease = "ID=debian\nVERSION_ID=\"11\"\n"}, false, tooOld},
      {"debian 13", {.osRelease = "ID=debian\nVERSION_ID=\"13\"\n"}, true, {}},
      {"point release 12.5", {.osRelease = "ID=debian\nVERSION_ID=\"12.5\"\n"}, true, {}},
      {"trixie/sid reads as too old", {.osRelease = "ID=debian\nVERSION_ID=\"trixie/sid\"\n"}, false, tooOld},
      {"no VERSION_ID is too old", {.osRelease = "ID=debian\n"}, false, tooOld},
      {"testing, by its codename", {.osRelease = "ID=debian\n", .debianVersion = "trixie/sid\n"}, true, {}},
      // A derivative counts by the Debian it is built from, not by its own number.
      {"derivative by ID_LIKE", {.osRelease = ubuntu("24.04 LTS"), .debianVersion = "trixie/sid\n"}, true, {}},
      {"ubuntu 22.04 on bookworm", {.osRelease = ubuntu("22.04.4 LTS"), .debianVersion = "bookworm/sid"}, true, {}},
      {"ubuntu 18.04 is not 18", {.osRelease = ubuntu("18.04.6 LTS"), .debianVersion = "buster/sid\n"}, false,
       "tessal requires a system based on Debian 12 or newer. Ubuntu 18.04.6 LTS is based on Debian 10."},
      {"derivative without debian_version", {.osRelease = ubuntu("24.04 LTS")}, false,
       "tessal requires a system based on Debian 12 or newer. Ubuntu 24.04 LTS does not say which Debian it is "
       "based on (/etc/debian_version)."},
      {"derivative in an ID_LIKE list",
       {.osRelease = "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"21.3\"\n", .debianVersion = "bookworm/sid"},
       true, {}},
      {"a name that only contains debian",
       {.osRelease = "ID=notdebian\nID_LIKE=\"debianish\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Not Debian\"\n"}, false,
       "tessal requires Debian 12 or newer, or a system based on it. This computer runs Not Debian."},
      {"another system", {.osRelease = "ID=fedora\nVERSION_ID=40\nPRETTY_NAME=\"Fedora Linux 40\"\n"}, false,
       "tessal requires Debian 12 or newer, or a system based on it. This computer runs Fedora Linux 40."},
      {"no os-release", {.osRelease = std::nullopt}, false,
       "tessal requires Debian 12 or newer, or a system based on it. This computer runs Linux."},
      {"other architecture", {.machine = otherMachine}, false, otherArchitecture},
      {"other architecture and too old", {.machine = otherMachine, .osRelease = "ID=debian\nVERSION_ID=11\n"}, false,
       otherArchitecture},
  };
  // With no engine probe and the default 32 GiB desktop, a supported row must have no notices and
  // canContinue true. An unsupported row must yield exactly one unsupported notice with no button.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SystemCheck check(row.machine.gather(), defaults);
    EXPECT_EQ(check.isSupported(), row.supported);
    EXPECT_EQ(check.canContinue(), row.supported);
    if (row.supported) {
      EXPECT_TRUE(check.notices().empty());
      continue;
    }
    ASSERT_EQ(ids(check), std::vector{N::unsupported});
    const auto notice = check.notices()[0];
    EXPECT_EQ(notice.text, row.reason);
    EXPECT_EQ(notice.tone, "bad");
    EXPECT_EQ(notice.symbol, "xmark.octagon.fill");
    EXPECT_TRUE(notice.ackTitle.isEmpty());
  }
}

// The rows are the exact chassis file texts tried. A trailing newline is accepted, while "10x" or
// non-numeric text is not a laptop. With no file, the model name decides: the MacBook model counts
// and the iMac one does not.
TEST_F(SystemCheckTest, LaptopByModelOrPortableChassis) {
  struct Row {
    std::optional<std::string> chassis;
    std::string model;
    bool laptop;
  } rows[] = {
      {"8\n", "X", true},        {"9", "X", true},   {"10", "X", true},  {"14", "X", true},
      {"31", "X", true},         {"32", "X", true},  {"3", "X", false},  {"13", "X", false},
      {"30", "X", false},        {"10x", "X", false}, {"garbage", "X", false},
      {std::nullopt, "X", false}, {std::nullopt, "MacBookPro18,1", true}, {"3", "iMac21,1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chassis.value_or("(no file)") + " " + row.model);
    SystemCheck check(Machine{.chassis = row.chassis, .model = row.model}.gather(), defaults);
    EXPECT_EQ(check.isLaptop(), row.laptop);
    // Nothing is acknowledged in this test's store, so a laptop always blocks and shows exactly
    // one notice.
    EXPECT_EQ(check.canContinue(), !row.laptop);
    EXPECT_EQ(ids(check).size(), row.laptop ? 1u : 0u);
  }
}

// 15.5 equals kLowMemoryBelowGB and is not low. 15.49 is just below it: it blocks and shows only
// the memory notice.
TEST_F(SystemCheckTest, LowMemoryIsBelowFifteenAndAHalf) {
  SystemCheck at(Machine{.memoryGiB = 15.5}.gather(), defaults);
  EXPECT_FALSE(at.hasLowMemory());
  EXPECT_TRUE(at.canContinue());
  SystemCheck below(Machine{.memoryGiB = 15.49}.gather(), defaults);
  EXPECT_TRUE(below.hasLowMemory());
  EXPECT_FALSE(below.canContinue());
  ASSERT_EQ(below.notices().size(), 1u);
  EXPECT_EQ(below.notices()[0].text,
            "Less than 16 GB of memory. You can host lightweight apps, but heavier templates may struggle.");
}

// Both warnings on a supported laptop of 8 GiB, pressed as the view does (by
// the notice's id), in either order; each notice goes with its press, and
// what was pressed is kept for a later set-up.
TEST_F(SystemCheckTest, BothAcknowledgementsInEitherOrder) {
  // A supported machine whose chassis text "10" counts as a laptop in the table above, with 8 GiB,
  // so both warnings show.
  const Machine laptop8{.chassis = "10", .memoryGiB = 8};
  for (bool laptopFirst : {true, false}) {
    SCOPED_TRACE(laptopFirst ? "laptop first" : "memory first");
    // A fresh store for each order, so the flags stored in the first pass do not hide the second
    // pass's notices.
    testsupport::TempDir dir;
    SettingsFile store(dir.path() / "preferences.json");
    SystemCheck check(laptop8.gather(), store);
    QSignalSpy changed(&check, &SystemCheck::changed);
    auto shown = [&] {
      QStringList out;
      for (const QVariant& notice : check.property("notices").toList()) out << notice.toMap()["id"].toString();
      return out;
    };
    ASSERT_EQ(shown(), (QStringList{"laptop", "lowMemory"}));
    EXPECT_FALSE(check.property("canContinue").toBool());
    for (const QVariant& notice : check.noticesValue()) {
      EXPECT_EQ(notice.toMap()["ackTitle"].toString(), "Understood");
      EXPECT_EQ(notice.toMap()["tone"].toString(), "warning");
    }
    const QString first = laptopFirst ? "laptop" : "lowMemory";
    const QString second = laptopFirst ? "lowMemory" : "laptop";
    // The acknowledgement goes by string id through the meta-object, as the view does. Each call
    // removes only its own notice and emits changed once.
    ASSERT_TRUE(QMetaObject::invokeMethod(&check, "acknowledge", Q_ARG(QString, first)));
    EXPECT_EQ(shown(), QStringList{second});
    EXPECT_FALSE(check.canContinue());
    ASSERT_TRUE(QMetaObject::invokeMethod(&check, "acknowledge", Q_ARG(QString, second)));
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_TRUE(check.canContinue());
    EXPECT_EQ(changed.count(), 2);

    // Both flags were written to the store as Booleans.
    EXPECT_EQ(store.value(SystemCheck::kLaptopAckKey), DefaultsValue(true));
    EXPECT_EQ(store.value(SystemCheck::kLowRamAckKey), DefaultsValue(true));
    // A new check over the same store reads both flags when it is built and shows no warnings.
    SystemCheck later(laptop8.gather(), store);
    EXPECT_TRUE(later.notices().empty());
    EXPECT_TRUE(later.canContinue());
  }
}

TEST_F(SystemCheckTest, UnsupportedPortableWithEightGiBShowsThreeNoticesInOrder) {
  using N = SystemCheck::NoticeId;
  SystemCheck check(Machine{.machine = otherMachine, .chassis = "9", .memoryGiB = 8}.gather(), defaults);
  // The order is unsupported, then laptop, then memory. No engine probe is given, so there is no
  // engine notice.
  EXPECT_EQ(ids(check), (std::vector{N::unsupported, N::laptop, N::lowMemory}));
  EXPECT_EQ(check.notices()[1].text,
            "This is a laptop. tessal hosting works best on a computer that stays powered on and connected — a "
            "laptop that sleeps will take your apps offline.");
  // unsupported cannot be acknowledged. After both warnings are acknowledged it remains alone, and
  // canContinue stays false.
  check.acknowledge(N::unsupported);  // not one that can be acknowledged
  check.acknowledge(N::laptop);
  check.acknowledge(N::lowMemory);
  EXPECT_EQ(ids(check), std::vector{N::unsupported});
  EXPECT_FALSE(check.canContinue());
}

// Each cause in plain words with the one command that helps, if any; Continue
// waits, and "Check again" asks the engine again (started meanwhile).
TEST_F(SystemCheckTest, AnEngineThisUserCannotUseIsNamedWithItsCommandAndCheckedAgain) {
  // This is the usual Debian socket: owner root, group docker, mode 660, as the texts below print
  // it.
  const EngineSocket debian{"/var/run/docker.sock", "root", "docker", 0660};
  // Each row gives the probe's access and user, and the exact row value, notice text and command
  // expected; restartHelps is checked against engineAdvice directly. The texts show the second
  // user field set when the user is listed in the group but the session lacks it, and the third
  // set when the session has the group. Names or paths the shell would split are single-quoted in
  // the command.
  struct Row {
    EngineAccess access;
    QString value;
    QString text;
    QString command;
    EngineUser user{"ada"};
    bool restartHelps = false;  // once the command has run, without a new login
  } rows[] = {
      {EngineAccess::notInstalled, "Not installed", "Docker Engine is not installed. An administrator installs it by running this as root:", "apt-get install docker.io", {"ada"}, true},
      {EngineAccess::notRunning, "Not running", "Docker Engine is not running. An administrator starts it by running this as root:", "systemctl start docker", {"ada"}, true},
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: ada is not in group docker. Group docker gives root's power over this computer. "
       "To allow that, an administrator runs this as root, and then you log in again (if Docker still refuses, "
       "restart the computer):",
       "usermod -aG docker -- ada", {"ada", false, false, debian}},
      // A directory user's name is one word for the shell.
      {EngineAccess::noPermission, "Not allowed for CORP\\jdoe",
       "You may not use Docker: CORP\\jdoe is not in group docker. Group docker gives root's power over this "
       "computer. To allow that, an administrator runs this as root, and then you log in again (if Docker still "
       "refuses, restart the computer):",
       "usermod -aG docker -- 'CORP\\jdoe'", {"CORP\\jdoe", false, false, debian}},
      // Listed in group docker since this session began: no administrator
      // needs to act, so no command; a desktop that keeps the old session's
      // groups past a logout needs a restart.
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker yet: ada is in group docker, but this login session does not have the group. Log "
       "out and log in again to use Docker; if Docker still refuses, restart the computer.",
       "", {"ada", true, false, debian}},
      // The session has group docker, but the socket leaves the group out:
      // its owner and mode are the cause, not the group.
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: its socket /var/run/docker.sock is root:root 660, which group docker cannot open. "
       "An administrator gives it to group docker, as Debian sets it up, by running this as root:",
       "chown root:docker /var/run/docker.sock && chmod 660 /var/run/docker.sock",
       {"ada", false, true, EngineSocket{"/var/run/docker.sock", "root", "root", 0660}}, true},
      // Outside the group too: the group's command and the new login come
      // with the socket's, or the next check would ask for them.
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: its socket /run/my docker.sock is root:docker 600, which group docker cannot open, "
       "and ada is not in group docker. Group docker gives root's power over this computer. To allow that, an "
       "administrator gives the socket to group docker, as Debian sets it up, and adds you to the group by running "
       "this as root, and then you log in again (if Docker still refuses, restart the computer):",
       "chown root:docker '/run/my docker.sock' && chmod 660 '/run/my docker.sock' && usermod -aG docker -- ada",
       {"ada", false, false, EngineSocket{"/run/my docker.sock", "root", "docker", 0600}}},
      {EngineAccess::noPermission, "Not allowed for CORP\\jdoe",
       "You may not use Docker: its socket /var/run/docker.sock is root:root 660, which group docker cannot open, "
       "and CORP\\jdoe is not in group docker. Group docker gives root's power over this computer. To allow that, "
       "an administrator gives the socket to group docker, as Debian sets it up, and adds you to the group by "
       "running this as root, and then you log in again (if Docker still refuses, restart the computer):",
       "chown root:docker /var/run/docker.sock && chmod 660 /var/run/docker.sock && usermod -aG docker -- 'CORP\\jdoe'",
       {"CORP\\jdoe", false, false, EngineSocket{"/var/run/docker.sock", "root", "root", 0660}}},
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: its socket /var/run/docker.sock is root:root 660, which group docker cannot open, "
       "and this login session does not have group docker yet. An administrator gives the socket to group docker, "
       "as Debian sets it up, by running this as root, and then you log out and log in again (if Docker still "
       "refuses, restart the computer):",
       "chown root:docker /var/run/docker.sock && chmod 660 /var/run/docker.sock",
       {"ada", true, false, EngineSocket{"/var/run/docker.sock", "root", "root", 0660}}},
      // Group and mode let the session in, yet it is refused: no restart
      // changes that.
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: its socket /var/run/docker.sock is root:docker 660 and this login session has group "
       "docker, yet it refuses ada. A restart changes nothing here: something else keeps you out, such as an access "
       "list on the socket or a security module (AppArmor, SELinux), which an administrator needs to look at.",
       "", {"ada", false, true, debian}},
      {EngineAccess::noPermission, "Not allowed for ada",
       "You may not use Docker: this login session has group docker, yet the folder of Docker's socket does not let "
       "ada in. An administrator needs to look at that folder's owner and mode.",
       "", {"ada", false, true, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.toStdString());
    // The probe lambda captures `now` by reference, so reassigning `now` later changes what the
    // next "Check again" sees.
    EngineStatus now{{row.access, "connect /var/run/docker.sock: whatever"}, row.user};
    int probes = 0;
    SystemCheck check(Machine{}.gather(), defaults, [&] {
      ++probes;
      return now;
    });
    // With the default supported desktop, the engine notice is the only one.
    ASSERT_EQ(ids(check), std::vector{SystemCheck::NoticeId::engine});
    const QVariantMap notice = check.noticesValue()[0].toMap();
    EXPECT_EQ(notice["text"].toString(), row.text);
    EXPECT_EQ(notice["command"].toString(), row.command);
    EXPECT_EQ(engineAdvice(row.access, row.user).restartHelps, row.restartHelps);
    EXPECT_EQ(notice["ackTitle"].toString(), "Check again");
    EXPECT_EQ(notice["tone"].toString(), "bad");
    EXPECT_FALSE(check.canContinue());
    // The engine row is last, and it is present only because a probe is given.
    EXPECT_EQ(check.rows().back().label, "Docker Engine");
    EXPECT_EQ(check.rows().back().value, row.value);

    QSignalSpy changed(&check, &SystemCheck::changed);
    // On the first "Check again" the probe returns the same status, so changed is not emitted.
    ASSERT_TRUE(QMetaObject::invokeMethod(&check, "acknowledge", Q_ARG(QString, "engine")));
    EXPECT_EQ(changed.count(), 0) << "nothing changed yet";
    // The engine now reports usable, so the second "Check again" changes access and emits changed
    // once.
    now = {{EngineAccess::usable, ""}, "ada"};
    ASSERT_TRUE(QMetaObject::invokeMethod(&check, "acknowledge", Q_ARG(QString, "engine")));
    // That makes three probes: one at construction and one for each "Check again".
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(check.notices().empty());
    EXPECT_TRUE(check.canContinue());
    EXPECT_EQ(check.rows().back().value, "Ready");
  }
}

// 15.5 GiB is shown rounded as "16 GB". The system row's label is the os-release NAME and its
// value is VERSION_ID. With no probe there is no engine row.
TEST_F(SystemCheckTest, RowsOfTheFacts) {
  SystemCheck check(Machine{.memoryGiB = 15.5}.gather(), defaults);
  QStringList shown;
  for (const QVariant& row : check.property("rows").toList()) {
    const auto map = row.toMap();
    shown << map["label"].toString() + "|" + map["value"].toString() + "|" + map["symbol"].toString();
  }
  EXPECT_EQ(shown, (QStringList{"Processor|Example CPU @ 3.0GHz|cpu", "Memory|16 GB|memorychip",
                                "Debian GNU/Linux|12|apple.logo", "Storage|123 GB free|internaldrive"}));
  // Without os-release, the system row falls back to "Linux" and "unknown".
  SystemCheck bare(Machine{.osRelease = std::nullopt}.gather(), defaults);
  EXPECT_EQ(bare.rows()[2].label, "Linux");
  EXPECT_EQ(bare.rows()[2].value, "unknown");
  // A derivative's own version, with the Debian it is built from.
  const Machine jammy{.osRelease = ubuntu("22.04.4 LTS"), .debianVersion = "bookworm/sid\n"};
  SystemCheck derived(jammy.gather(), defaults);
  EXPECT_EQ(derived.rows()[2].label, "Ubuntu");
  // A derivative shows its own major.minor followed by its Debian major, which the bookworm
  // codename gives as 12 here.
  EXPECT_EQ(derived.rows()[2].value, "22.04 (Debian 12)");
}

// The machine the app is built on is one it runs on.
TEST_F(SystemCheckTest, ThisMachineIsSupported) {
  // This runs on the real host: its gathered facts must pass, and the system row's label is the
  // host's OS name, or "Linux" when it has none.
  const MacInfo own = MacInfo::current();
  SystemCheck check(own, defaults);
  EXPECT_TRUE(check.isSupported()) << own.architecture << " " << own.osId << " " << own.osIdLike << " "
                                   << own.osMajorVersion;
  EXPECT_EQ(check.rows()[2].label.toStdString(), own.osName.empty() ? "Linux" : own.osName);
}

}  // namespace
}  // namespace tessal::app
