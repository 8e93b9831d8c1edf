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
// anew. Run as root with bob added to a private password file.
TEST(StoreEngineObjectsTest, TheVolumesHolderIsLookedUpOncePerMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private password file needs root";
  std::string made = ::testing::TempDir() + "volume-holder-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  const fs::path bobHome = base / "bob";
  fs::create_directories(bobHome / "Library/Application Support/tessal");
  const auto bobs = container::StoreMarkOf(bobHome / "Library/Application Support/tessal/agent.db");
  ASSERT_TRUE(bobs);
  testing::ScriptedUnixServer engine((base / "engine.sock").string(), [&](const std::string& path) -> std::string {
    if (!path.ends_with("/volumes/tessal-caddy-data")) return "HTTP/1.0 404 X\r\nContent-Type: application/json\r\n\r\n{}";
    const nlohmann::json volume{{"Name", "tessal-caddy-data"}, {"Labels", {{"tessal.store", *bobs}}}};
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + volume.dump();
  });

  using Known = std::optional<StoreEngineObjects::VolumeHolder>;
  const struct {
    const char* name;
    Known known;
    std::string holder;
  } rows[] = {
      {"nothing known", std::nullopt, "bob"},
      {"known for the volume's mark", StoreEngineObjects::VolumeHolder{*bobs, "zed"}, "zed"},
      {"known for another mark", StoreEngineObjects::VolumeHolder{"an-earlier-mark", "zed"}, "bob"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 10: the holder and mark expected; 11: another holder; 12: no hold.
    const int found = testsupport::exitStatusInChild([&] {
      std::ifstream in("/etc/passwd");
      std::ostringstream text;
      text << in.rdbuf() << "bob:x:60998:60998::" << bobHome.string() << ":/bin/sh\n";
      if (!testsupport::mountFilePrivately("/etc/passwd", text.str())) return 2;
      auto hold = StoreEngineObjects(engine.path(), StoreIdentity{"this-users-mark"}).proxyHold(row.known);
      if (!hold || !hold->volumeOnly || hold->volumeMark != *bobs) return 12;
      return hold->holder == row.holder ? 10 : 11;
    });
    if (found == 2) GTEST_SKIP() << "no private mount of a password file";
    EXPECT_EQ(found, 10);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace tessal::app
