/*
 * Tests the pieces the host-service driver builds on, which are label mapping, layout paths,
 * property-list rendering and launchctl list parsing, and then the driver itself against a shell
 * script that answers as launchctl. The script appends each call's arguments to a calls file and
 * keeps a "loaded" marker that bootstrap creates and bootout removes, so print reports running
 * only after a bootstrap. calls() reads and clears that log, so each step of a test sees only its
 * own launchctl invocations. The fixture places the program with a matching digest in advance, so
 * Apply never downloads.
 */
#include "agent/internal/runtime/system/hostservice_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/runtime/system/host_files.h"
#include "agent/internal/runtime/system/plist.h"
#include "agent/internal/runtime/system/service_info.h"
#include "tests/support/program_runner.h"

namespace tessal::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Each byte outside the kept set becomes one hyphen; "ü" is two bytes in UTF-8, hence "--".
TEST(ServiceLabel, ReplacesEverythingButLettersDigitsAndDotUnderscoreHyphen) {
  EXPECT_EQ(serviceLabel("a/b c"), "tessalapp.hostsvc.a-b-c");
  EXPECT_EQ(serviceLabel("Inst_1.x-y"), "tessalapp.hostsvc.Inst_1.x-y");
  EXPECT_EQ(serviceLabel("ü"), "tessalapp.hostsvc.--");
  Layout layout = Layout::under("/b", "/agents", "/logs");
  EXPECT_EQ(layout.plistPath(serviceLabel("a/b c")), "/agents/tessalapp.hostsvc.a-b-c.plist");
  EXPECT_EQ(layout.stdoutPath("l"), "/logs/l.out.log");
  EXPECT_EQ(layout.defaultDataDir("l"), "/b/data/l");
}

// Environment keys come out sorted, A before Z, whatever their input order, and <, &, double and
// single quotes are escaped as entities.
TEST(RenderPlist, EscapesValuesAndSortsTheEnvironment) {
  PlistInput in{.label = "tessalapp.hostsvc.x",
                .program = "/b/ollama",
                .args = {"serve", "a<b&c"},
                .env = {{"Z", "1"}, {"A", "\"q'"}},
                .stdoutPath = "/l/o",
                .stderrPath = "/l/e"};
  const std::string text = renderPlist(in);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>tessalapp.hostsvc.x</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/b/ollama</string>\n"
            "    <string>serve</string>\n"
            "    <string>a&lt;b&amp;c</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>A</key><string>&quot;q&apos;</string>\n"
            "    <key>Z</key><string>1</string>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>StandardOutPath</key><string>/l/o</string>\n"
            "  <key>StandardErrorPath</key><string>/l/e</string>\n"
            "</dict>\n"
            "</plist>\n");
  // With no environment, the EnvironmentVariables key is left out entirely rather than written as
  // an empty dict.
  in.env.clear();
  EXPECT_EQ(renderPlist(in).find("EnvironmentVariables"), std::string::npos);
}

// Only lines whose label has our prefix are kept. A PID of "-" or "0" reads as inactive and a
// number as active; the line without tab-separated fields is dropped.
TEST(ParseServiceList, KeepsOurLabelsWithTheirState) {
  auto list = parseServiceList(
      "PID\tStatus\tLabel\n"
      "-\t0\ttessalapp.hostsvc.x\n"
      "4242\t0\ttessalapp.hostsvc.y\n"
      "0\t0\ttessalapp.hostsvc.z\n"
      "77\t0\tcom.apple.other\n"
      "tessalapp.hostsvc.short\n");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(ServiceInfo{.name = "tessalapp.hostsvc.x", .activeState = "inactive"},
                                 ServiceInfo{.name = "tessalapp.hostsvc.y", .activeState = "active"},
                                 ServiceInfo{.name = "tessalapp.hostsvc.z", .activeState = "inactive"}));
  // Output that holds none of our labels counts as a failure, not as an empty list.
  EXPECT_FALSE(parseServiceList("PID\tStatus\tLabel\n77\t0\tcom.apple.other\n"));
  // Without the full flag, only name and active_state appear; with it, every field appears, empty
  // ones as "".
  EXPECT_EQ(toJSON((*list)[0], false).dump(), R"({"name":"tessalapp.hostsvc.x","active_state":"inactive"})");
  EXPECT_EQ(toJSON((*list)[0], true).dump(),
            R"({"name":"tessalapp.hostsvc.x","description":"","load_state":"","active_state":"inactive",)"
            R"("sub_state":"","unit_file_state":"","fragment_path":""})");
}

// A launchctl that cannot be run yields an empty list rather than an error.
TEST(ListCustomServices, AFailingToolGivesAnEmptyList) {
  auto list = ListCustomServices({}, Launchctl("/nonexistent/launchctl", 1000));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A launchctl that records its arguments and answers "print" as running
// once the service was bootstrapped.
class HostServiceDriverTest : public ::testing::Test {
 protected:
  // In the script, bootout and print exit 113 when nothing is loaded; every other subcommand exits
  // 0.
  void SetUp() override {
    tool = dir.path() / "launchctl";
    writeText(tool,
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
              "case \"$1\" in\n"
              "  bootstrap) touch \"$(dirname \"$0\")/loaded\" ;;\n"
              "  bootout) [ -e \"$(dirname \"$0\")/loaded\" ] || exit 113; rm \"$(dirname \"$0\")/loaded\" ;;\n"
              "  print) [ -e \"$(dirname \"$0\")/loaded\" ] || exit 113; echo 'state = running' ;;\n"
              "esac\n");
    fs::permissions(tool, fs::perms(0755));
    layout = Layout::under((dir.path() / "host").string(), (dir.path() / "agents").string(),
                           (dir.path() / "logs").string());
    // The uid 501 makes every target "gui/501/<label>".
    driver.emplace(logging::New("error"), layout, Launchctl(tool.string(), 501), DownloadHosts{"127.0.0.1:1"});
    // A program already in place with the right digest is not downloaded.
    fs::create_directories(layout.binDir);
    writeText(fs::path(layout.binDir) / "ollama", "#!/bin/sh\n");
    // The digest is computed from the same text written to binDir/ollama, so fileSHA256 matches it
    // and no download is attempted.
    Sha256 h;
    h.update("#!/bin/sh\n");
    digest = "sha256:" + h.hex();
  }

  // Builds a valid host-service spec whose args can vary, so a test can change only the rendered
  // property list.
  Spec spec(std::vector<std::string> args = {"serve"}) {
    Spec s;
    s.hostService = HostServiceSpec{.binary = "ollama",
                                    .binaryUrl = "https://127.0.0.1:1/ollama",
                                    .binaryDigest = digest,
                                    .args = std::move(args),
                                    .env = {{"OLLAMA_HOST", "127.0.0.1:11434"}}};
    return s;
  }

  // Reading the log deletes it, so a test must call this after each step it wants to check in
  // isolation.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(readText(dir.path() / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir.path() / "calls");
    return out;
  }

  TempDir dir;
  fs::path tool;
  Layout layout;
  std::optional<Driver> driver;
  std::string digest;
};

// The first Apply writes a new property list and so gets the full reload. The second, with the
// same spec, leaves the file's mtime unchanged and runs only print and a plain kickstart. Changed
// args force the full reload again.
TEST_F(HostServiceDriverTest, ApplyLoadsOnceAndThenOnlyKickstarts) {
  const std::string plist = layout.plistPath("tessalapp.hostsvc.a-b");
  ASSERT_TRUE(driver->Apply({}, "a/b", spec()).has_value());
  EXPECT_THAT(calls(), ElementsAre("bootout gui/501/tessalapp.hostsvc.a-b",
                                   "bootstrap gui/501 " + plist, "kickstart -k gui/501/tessalapp.hostsvc.a-b"));
  EXPECT_THAT(readText(plist), ::testing::HasSubstr("<string>" + layout.binDir + "/ollama</string>"));
  EXPECT_TRUE(fs::is_directory(layout.defaultDataDir("tessalapp.hostsvc.a-b")));
  EXPECT_TRUE(fs::is_directory(layout.logDir));

  const auto written = fs::last_write_time(plist);
  ASSERT_TRUE(driver->Apply({}, "a/b", spec()).has_value());
  EXPECT_THAT(calls(), ElementsAre("print gui/501/tessalapp.hostsvc.a-b", "kickstart gui/501/tessalapp.hostsvc.a-b"));
  EXPECT_EQ(fs::last_write_time(plist), written);
  EXPECT_EQ(driver->State({}, "tessalapp.hostsvc.a-b"), "active");
  // Only clears the print call that State just made.
  calls();

  // A changed argument loads the service anew.
  ASSERT_TRUE(driver->Apply({}, "a/b", spec({"serve", "--verbose"})).has_value());
  EXPECT_THAT(calls(), ElementsAre("bootout gui/501/tessalapp.hostsvc.a-b", "bootstrap gui/501 " + plist,
                                   "kickstart -k gui/501/tessalapp.hostsvc.a-b"));

  // Remove keeps the downloaded program and leaves the service unknown to launchctl.
  ASSERT_TRUE(driver->Remove({}, "a/b", {}).has_value());
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(fs::exists(fs::path(layout.binDir) / "ollama"));
  EXPECT_EQ(driver->State({}, "tessalapp.hostsvc.a-b"), "");
}

// A spec of the wrong kind, an empty id and a binary URL on a host outside DownloadHosts are each
// refused before launchctl is called, so no calls file is ever written.
TEST_F(HostServiceDriverTest, ApplyRefusesWhatIsNotAValidHostService) {
  Spec managed;
  managed.managedService = ManagedServiceSpec{.binary = "mediamtx"};
  auto r = driver->Apply({}, "m", managed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apply host-service: instance id and host_service are required");
  EXPECT_EQ(driver->Apply({}, "", spec()).error().message(),
            "apply host-service: instance id and host_service are required");

  Spec elsewhere = spec();
  elsewhere.hostService->binaryUrl = "https://example.com/ollama";
  r = driver->Apply({}, "x", elsewhere);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("apply host-service: host service: binary_url"));
  EXPECT_FALSE(fs::exists(dir.path() / "calls"));
}

// This script makes bootstrap exit 5 with a message; the error joins the label, the full argument
// line, the exit status and the trimmed output.
TEST_F(HostServiceDriverTest, AFailingBootstrapFailsApply) {
  writeText(tool, "#!/bin/sh\n[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 5: Input/output error'; exit 5; }\nexit 0\n");
  auto r = driver->Apply({}, "x", spec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bootstrap tessalapp.hostsvc.x: launchctl bootstrap gui/501 " +
                                     layout.plistPath("tessalapp.hostsvc.x") +
                                     ": exit status 5 (Bootstrap failed: 5: Input/output error)");
}

// Only the orphan with our prefix is booted out and deleted; the kept id's list and a foreign
// plist stay.
TEST_F(HostServiceDriverTest, GarbageCollectRemovesOnlyOrphansOfOurs) {
  fs::create_directories(layout.agentDir);
  for (const char* name : {"tessalapp.hostsvc.keep.plist", "tessalapp.hostsvc.gone.plist", "com.other.plist"}) {
    writeText(fs::path(layout.agentDir) / name, "x");
  }
  driver->GarbageCollect({}, {"keep"});
  EXPECT_TRUE(fs::exists(fs::path(layout.agentDir) / "tessalapp.hostsvc.keep.plist"));
  EXPECT_FALSE(fs::exists(fs::path(layout.agentDir) / "tessalapp.hostsvc.gone.plist"));
  EXPECT_TRUE(fs::exists(fs::path(layout.agentDir) / "com.other.plist"));
  EXPECT_THAT(calls(), ElementsAre("bootout gui/501/tessalapp.hostsvc.gone"));
}

}  // namespace
}  // namespace tessal::system
