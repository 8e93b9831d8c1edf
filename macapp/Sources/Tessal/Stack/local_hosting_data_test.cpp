/*
 * Tests which files under a fake home count as local hosting data, how much disk they take, and
 * how deleting them behaves. Each test builds a fresh LocalHostingData over the fixture's fake
 * places and a recording launchctl, so files made by make and output scripted with prints are seen
 * by the next call. The remover can be swapped to make one entry fail. Deletion is checked against
 * the recorded launchctl calls and against the files that remain.
 */
#include "Stack/local_hosting_data.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/recording_launchctl.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLaunchctl;
using testsupport::writeText;

class LocalHostingDataTest : public ::testing::Test {
 protected:
  // Built anew on each call, so it reads the folders as they are now. The default remover is the
  // real removeEntry; a test passes its own to fail chosen paths.
  LocalHostingData data(LocalHostingData::Remover remover = LocalHostingData::removeEntry) const {
    return LocalHostingData(fake.places(), HostServicesReader(agents(), launchctl.program()), std::move(remover));
  }
  fs::path app() const { return fake.places().appFolder(); }
  fs::path agent() const { return fake.places().agentDataFolder(); }
  fs::path agents() const { return fake.places().launchAgentsFolder(); }
  // A file with its folders; a name ending in "/" is a folder with a file in it.
  void make(const fs::path& path) const {
    // A path written with a trailing slash has an empty filename. For example, app()/"logs/a/b/"
    // creates logs/a/b and puts a file "inside" in it, so the folder is not empty.
    if (path.filename().empty()) {
      fs::create_directories(path);
      writeText(path / "inside", "x");
      return;
    }
    fs::create_directories(path.parent_path());
    writeText(path, "x");
  }

  testing::FakePlaces fake;
  // Declared after fake so that fake.root() exists when this member is built; members are
  // initialised in declaration order.
  RecordingLaunchctl launchctl{fake.root()};
};

TEST_F(LocalHostingDataTest, ExistsForDiskHostFolderDatabaseOrAHostService) {
  struct Case {
    const char* name;
    fs::path item;  // relative to the home folder
    bool want;
  };
  // Each case makes one item, checks exists() and removes the whole Library tree before the next,
  // so no case sees another's item. The last case differs from a counted LaunchAgent only by an
  // upper-case first letter, so the name match is case-sensitive.
  const Case cases[] = {
      {"data disk", "Library/Application Support/tessalapp.macapp/docker-data.img", true},
      {"agent's host folder", "Library/Application Support/tessal/host/", true},
      {"agent database", "Library/Application Support/tessal/agent.db", true},
      {"only a host-service LaunchAgent", "Library/LaunchAgents/tessalapp.hostsvc.web.plist", true},
      {"only agent.log", "Library/Application Support/tessalapp.macapp/agent.log", false},
      {"only user-keys.d", "Library/Application Support/tessal/user-keys.d/", false},
      {"another LaunchAgent", "Library/LaunchAgents/Tessalapp.hostsvc.web.plist", false},
  };
  // An empty home holds no hosting data.
  EXPECT_FALSE(data().exists());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(fake.places().home() / c.item);
    EXPECT_EQ(data().exists(), c.want);
    fs::remove_all(fake.places().home() / "Library");
  }
}

TEST_F(LocalHostingDataTest, AllocatedBytesCountWrittenBlocksAndNoLinkedData) {
  EXPECT_EQ(data().allocatedBytes(), 0);

  // A sparse 1 GiB disk with 64 KiB written.
  fs::create_directories(app());
  {
    int fd = ::open((app() / "docker-data.img").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'd');
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    // Growing the file to 1 GiB with ftruncate writes no blocks, so its apparent size is 1 GiB
    // while only the 64 KiB written is allocated.
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
  }
  // Files deep in a folder count; 4 MiB reached only through links do not.
  make(app() / "logs/a/b/");
  writeText(app() / "logs/a/b/deep.log", std::string(32 * 1024, 'l'));
  writeText(fake.root() / "outside", std::string(4 << 20, 'o'));
  fs::create_directories(agent());
  fs::create_directory_symlink(fake.root(), agent() / "compose");
  fs::create_directories(agent() / "caddy");
  fs::create_symlink(fake.root() / "outside", agent() / "caddy" / "link");

  const auto total = data().allocatedBytes();
  // At least 64 KiB + 32 KiB = 96 KiB was written, but the total must stay under 1 MiB. Neither
  // the 1 GiB apparent size nor the 4 MiB outside file, reached through the two links, may be
  // counted.
  EXPECT_GE(total, 64 * 1024 + 32 * 1024);
  EXPECT_LT(total, 1 << 20);
}

TEST_F(LocalHostingDataTest, DeleteOnACleanHomeRunsNoLaunchctl) {
  EXPECT_THAT(data().deleteAll(), ::testing::IsEmpty());
  // No calls file under the root shows the recording launchctl never ran.
  EXPECT_FALSE(fs::exists(fake.root() / "calls"));
}

TEST_F(LocalHostingDataTest, DeleteBootsOutServicesNamesWhatStaysAndGoesOn) {
  // Refuses only the caddy folder with permission_denied, so deleteAll must go on past that
  // failure and report that one name.
  auto local = data([](const fs::path& path) {
    if (path.filename() == "caddy") return std::make_error_code(std::errc::permission_denied);
    return LocalHostingData::removeEntry(path);
  });
  const std::set<std::string> folders{"logs", "caddy", "compose", "host", "user-keys.d", "tessal"};
  // Fills every path the data names: names in the set become non-empty folders, all others become
  // files.
  for (const auto& path : local.paths()) make(folders.contains(path.filename()) ? path / "" : path);
  make(agents() / "tessalapp.hostsvc.web.plist");
  // Not hosting data: stays.
  make(app() / "session.json");
  make(agent() / "agent-v2.sock");
  // launchctl list output naming one running host service, which must be booted out in this user's
  // gui domain.
  launchctl.prints("PID\tStatus\tLabel\n51\t0\ttessalapp.hostsvc.web\n");

  EXPECT_THAT(local.deleteAll(), ::testing::ElementsAre("caddy"));
  EXPECT_EQ(launchctl.calls(), "list\nbootout gui/" + std::to_string(::getuid()) + "/tessalapp.hostsvc.web\n");
  EXPECT_FALSE(fs::exists(agents() / "tessalapp.hostsvc.web.plist"));
  for (const auto& path : local.paths()) {
    // Only the refused caddy entry remains.
    EXPECT_EQ(fs::exists(path), path.filename() == "caddy") << path;
  }
  EXPECT_TRUE(fs::exists(app() / "session.json"));
  EXPECT_TRUE(fs::exists(agent() / "agent-v2.sock"));
  // The LaunchAgents folder itself stays; only the host-service plist is gone.
  EXPECT_TRUE(fs::is_directory(agents()));
}

}  // namespace
}  // namespace tessal::app
