#include "Core/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <filesystem>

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

// The file is bounded: a line that would take it past the bound first
// moves it to app.log.1, replacing the older one, so no line is split and
// the newest lines are all kept. A start removes the last run's older file.
TEST(AppLogTest, TheFileIsRotatedAtItsBoundKeepingOneOlderFile) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "app.log";
  const auto older = dir.path() / "app.log.1";
  testsupport::writeText(older, "from the last run\n");
  constexpr std::uintmax_t bound = 1000;
  ASSERT_TRUE(startAppLog(file, bound));
  EXPECT_FALSE(std::filesystem::exists(older));

  // About 60 bytes a line: some 16 a file, so the first lines are gone by the end.
  for (int i = 0; i < 50; ++i) qInfo("line %03d of the app's own messages", i);
  const auto lines = [](const std::filesystem::path& path) {
    return QString::fromStdString(testsupport::readText(path)).split('\n', Qt::SkipEmptyParts);
  };
  const auto now = lines(file), before = lines(older);
  EXPECT_LE(std::filesystem::file_size(file), bound);
  EXPECT_LE(std::filesystem::file_size(older), bound);
  EXPECT_GT(std::filesystem::file_size(older), bound - 100) << "filled before it moved";
  ASSERT_FALSE(now.isEmpty());
  ASSERT_FALSE(before.isEmpty());
  EXPECT_TRUE(now.last().endsWith(" info: line 049 of the app's own messages")) << now.last().toStdString();
  // The two files hold the newest lines in order, each line whole.
  auto all = before + now;
  for (qsizetype i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].endsWith(QString(" info: line %1 of the app's own messages").arg(50 - all.size() + i, 3, 10, QChar('0'))))
        << all[i].toStdString();
  }
  EXPECT_LT(all.size(), 50);
}

}  // namespace
}  // namespace tessal::app
