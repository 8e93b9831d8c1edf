#include "Platform/docker_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// The command that adds a user to group docker, run by usermod itself on a
// user database of the test's own (usermod's -P, which needs root): it adds
// the user named, whatever the name holds. A directory user's name may
// begin with "-", which usermod would otherwise read as its options.
TEST(DockerEngineTest, TheGroupCommandAddsTheUserNamedWhateverTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "usermod needs root";
  const char* names[] = {"ada", "-ada", "--help", "CORP\\jdoe", "o'brien"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    testsupport::TempDir root;
    fs::create_directories(root.path() / "etc");
    testsupport::writeText(root.path() / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n" + std::string(name) +
                                                           ":x:1500:1500::/home/someone:/bin/sh\n");
    testsupport::writeText(root.path() / "etc/group", "root:x:0:\ndocker:x:999:\nsomeone:x:1500:\n");
    const QString command = engineAdvice(EngineAccess::noPermission, EngineUser{name}).command;
    ASSERT_TRUE(command.startsWith("usermod ")) << command.toStdString();
    const std::string prefixed =
        "usermod -P '" + root.path().string() + "' " + command.mid(int(std::strlen("usermod "))).toStdString();
    const auto ran = testsupport::runProgram({"sh", "-c", prefixed}, root.path());
    EXPECT_EQ(ran.status, 0) << prefixed << "\n" << ran.out << ran.err;
    EXPECT_EQ(testsupport::readText(root.path() / "etc/group"),
              "root:x:0:\ndocker:x:999:" + std::string(name) + "\nsomeone:x:1500:\n")
        << prefixed;
  }
}

}  // namespace
}  // namespace tessal::app
