#include "Core/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtGlobal>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

// What the app says reaches its log file, which each start empties; the
// file is private to the user.
TEST(AppLogTest, MessagesReachTheFileWhichEachStartEmpties) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "app.log";
  testsupport::writeText(file, "left from the last run\n");
  ASSERT_TRUE(startAppLog(file));
  qWarning("keep-awake: the machine may sleep");
  qInfo("second line");
  const std::string text = testsupport::readText(file);
  EXPECT_EQ(text.find("left from the last run"), std::string::npos);
  EXPECT_NE(text.find(" warning: keep-awake: the machine may sleep\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" info: second line\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(startAppLog(dir.path() / "missing" / "app.log")) << "an unwritable place is an error";
  qWarning("still logged");
  EXPECT_NE(testsupport::readText(file).find("still logged"), std::string::npos) << "the old file stays in use";
}

}  // namespace
}  // namespace tessal::app
