#include "Stack/store_engine_objects.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/store_mark.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/child_exit.h"
#include "tests/support/private_file_mount.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// As nobody, in a child process with a private mount of a password file
// that adds the user bob, whose home only root may enter (0700, as homes
// often are): whose store the mark is. Exit status 10: bob's, 11: no
// one's, 12: someone else's, others: no such child.
int whoseStoreAsNobody(const fs::path& bobHome, const std::string& mark) {
  return testsupport::exitStatusInChild([&] {
    std::ifstream in("/etc/passwd");
    std::ostringstream text;
    text << in.rdbuf() << "bob:x:60998:60998::" << bobHome.string() << ":/bin/sh\n";
    if (!testsupport::mountFilePrivately("/etc/passwd", text.str())) return 2;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return 3;
    }
    const auto owner = otherHomeOfStoreMark(mark);
    return !owner ? 11 : *owner == "bob" ? 10 : 12;
  });
}

// The proxy's volume names the store it came from only by its mark: the
// user whose home holds that store is found, even through a home this
// user can't look into; a mark of no home's store is no one's.
TEST(StoreEngineObjectsTest, TheUserWhoseHomeHoldsAMarksStoreIsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  const std::string dir = ::testing::TempDir() + "store-owner-XXXXXX";
  std::string made = dir;
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path bobHome = base / "bob";
  fs::create_directories(bobHome / "Library/Application Support/tessal");
  ASSERT_EQ(::chmod(bobHome.c_str(), 0700), 0);
  const auto bobs = container::StoreMarkOf(bobHome / "Library/Application Support/tessal/agent.db");
  const auto elsewhere = container::StoreMarkOf(base / "elsewhere/Library/Application Support/tessal/agent.db");
  ASSERT_TRUE(bobs && elsewhere);

  const int found = whoseStoreAsNobody(bobHome, *bobs);
  if (found == 2) GTEST_SKIP() << "no private mount of a password file";
  EXPECT_EQ(found, 10);
  EXPECT_EQ(whoseStoreAsNobody(bobHome, *elsewhere), 11);
  fs::remove_all(base);
}

// The user who holds the proxy's volume is looked up once for its mark: a
// holder known for the mark on the volume is the answer, and no home is
// opened (there is no user zed); one known for another mark is looked up
// anew. What is known stays across a read the engine does not answer and
// goes once the volume or its mark is seen gone. Run as root with bob added
// to a private password file.
TEST(StoreEngineObjectsTest, TheVolumesHolderIsLookedUpOncePerMarkAndKeptUntilSeenGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private password file needs root";
  std::string made = ::testing::TempDir() + "volume-holder-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  const fs::path bobHome = base / "bob";
  fs::create_directories(bobHome / "Library/Application Support/tessal");
  const auto bobs = container::StoreMarkOf(bobHome / "Library/Application Support/tessal/agent.db");
  ASSERT_TRUE(bobs);
  const nlohmann::json marked{{"Name", "tessal-caddy-data"}, {"Labels", {{"tessal.store", *bobs}}}};
  const nlohmann::json unmarked{{"Name", "tessal-caddy-data"}, {"Labels", nlohmann::json::object()}};
  const std::string notFound = "HTTP/1.0 404 X\r\nContent-Type: application/json\r\n\r\n{}";
  const auto ok = [](const nlohmann::json& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body.dump();
  };
  std::string volumeAnswer;  // set before each child starts
  testing::ScriptedUnixServer engine((base / "engine.sock").string(), [&](const std::string& path) -> std::string {
    return path.ends_with("/volumes/tessal-caddy-data") ? volumeAnswer : notFound;
  });

  using Known = std::optional<StoreEngineObjects::VolumeHolder>;
  const Known zed = StoreEngineObjects::VolumeHolder{*bobs, "zed"};
  const struct {
    const char* name;
    std::string volume;
    Known known;
    std::optional<std::string> holder;  // none: no hold
    Known after;
  } rows[] = {
      {"nothing known", ok(marked), std::nullopt, "bob", StoreEngineObjects::VolumeHolder{*bobs, "bob"}},
      {"known for the volume's mark", ok(marked), zed, "zed", zed},
      {"known for another mark", ok(marked), StoreEngineObjects::VolumeHolder{"an-earlier-mark", "zed"}, "bob",
       StoreEngineObjects::VolumeHolder{*bobs, "bob"}},
      {"the engine fails", "HTTP/1.0 500 X\r\nContent-Type: application/json\r\n\r\n{}", zed, std::nullopt, zed},
      {"the engine's answer is no volume", ok(nlohmann::json::array()), zed, std::nullopt, zed},
      {"the volume gone", notFound, zed, std::nullopt, std::nullopt},
      {"its mark gone", ok(unmarked), zed, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    volumeAnswer = row.volume;
    // 10: the hold and what is known after as expected; 11: another hold;
    // 12: something else known after.
    const int found = testsupport::exitStatusInChild([&] {
      std::ifstream in("/etc/passwd");
      std::ostringstream text;
      text << in.rdbuf() << "bob:x:60998:60998::" << bobHome.string() << ":/bin/sh\n";
      if (!testsupport::mountFilePrivately("/etc/passwd", text.str())) return 2;
      Known known = row.known;
      auto hold = StoreEngineObjects(engine.path(), StoreIdentity{"this-users-mark"}).proxyHold(&known);
      const bool asExpected = row.holder ? hold && hold->volumeOnly && hold->volumeMark == *bobs &&
                                               hold->holder == row.holder
                                         : !hold;
      if (!asExpected) return 11;
      return known == row.after ? 10 : 12;
    });
    if (found == 2) GTEST_SKIP() << "no private mount of a password file";
    EXPECT_EQ(found, 10);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace tessal::app
