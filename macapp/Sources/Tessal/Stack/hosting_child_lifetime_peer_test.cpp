// The agent and the VM runner never outlive the app that started them,
// however it ends: their manager runs in a process of its own
// (tessal_manager_host), starts a stand-in that would run a minute by
// itself, and is then killed outright.

#include <QTest>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <filesystem>
#include <string>

#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HostingChildLifetimeTest, TheAgentAndTheRunnerEndWithTheAppThatStartedThem) {
  for (const char* program : {"agent", "vm"}) {
    SCOPED_TRACE(program);
    testing::FakePlaces fake;
    const auto helpers = fake.places().bundleHelpers();
    for (const char* name : {"tessal-agent", "TessalVM"}) testing::writeExecutable(helpers / name, "#!/bin/sh\nexec sleep 60\n");
    const auto images = fake.places().bundleResources() / "vm";
    fs::create_directories(images);
    for (const char* image : {"Image", "initramfs.img"}) testsupport::writeText(images / image, "passthrough");
    fs::create_directories(fake.places().home());

    const auto pidFile = fake.root() / "child.pid";
    auto host = startProcess({TESSAL_MANAGER_HOST, program, fake.places().home().string(),
                              fake.places().bundle().string(), pidFile.string()}, {});
    ASSERT_TRUE(host) << host.error().message();
    pid_t child = 0;
    bool started = QTest::qWaitFor([&] { return (child = std::atoi(testsupport::readText(pidFile).c_str())) > 0; },
                                   static_cast<int>(testsupport::scaled(10s).count()));
    UniqueFd held(started ? ::pidfd_open(child, 0) : -1);
    ::kill(*host, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(*host, &status, 0), *host);
    ASSERT_TRUE(started) << "the manager started nothing";
    ASSERT_TRUE(held) << "the child ended before the manager";

    pollfd ended{held.get(), POLLIN, 0};
    const bool gone = ::poll(&ended, 1, static_cast<int>(testsupport::scaled(10s).count())) == 1;
    EXPECT_TRUE(gone) << "the " << program << " outlived the app that started it";
    if (!gone) (void)::pidfd_send_signal(held.get(), SIGKILL, nullptr, 0);
  }
}

}  // namespace
}  // namespace tessal::app
