#include "common/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/program_runner.h"

namespace tessal {
namespace {

namespace tt = testsupport;

TEST(WriteAllTest, WritesEveryByte) {
  tt::TempDir dir;
  const std::string path = (dir.path() / "f").string();
  // A 3 MiB + 7 byte buffer, compared byte for byte after reading the file back.
  const std::string bytes(3 * 1024 * 1024 + 7, 'x');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(writeAll(fd, bytes, path));
  ::close(fd);
  EXPECT_EQ(tt::readText(path), bytes);
}

TEST(WriteAllTest, FailureNamesThePath) {
  tt::TempDir dir;
  const std::string path = (dir.path() / "f").string();
  // The descriptor is read-only, so write fails with EBADF, which shows in the message as "bad
  // file descriptor".
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto written = writeAll(fd, "x", path);
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + path + ": bad file descriptor");
}

}  // namespace
}  // namespace tessal
