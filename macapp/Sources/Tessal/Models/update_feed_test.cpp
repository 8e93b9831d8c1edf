#include "Models/update_feed.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(UpdateFeedTest, TheSettingWinsOnlyWhenItIsAnHttpAddress) {
  // The built-in feed is https and, unless the build names one, under ".invalid".
  const QUrl builtIn = updateFeedURLFrom(std::nullopt);
  EXPECT_EQ(builtIn.scheme(), "https");
  EXPECT_TRUE(builtIn.host().endsWith(".invalid")) << builtIn.toString().toStdString();
  const struct {
    std::optional<std::string> setting;
    QUrl expected;
  } cases[] = {
      {"http://127.0.0.1:8123/feed.json", QUrl("http://127.0.0.1:8123/feed.json")},
      {"https://updates.example.test/feed", QUrl("https://updates.example.test/feed")},
      {"ftp://127.0.0.1/feed", builtIn},
      {"/feed.json", builtIn},
      {"", builtIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    EXPECT_EQ(updateFeedURLFrom(c.setting), c.expected);
  }
  // The test environment points the feed at loopback.
  EXPECT_EQ(configuredUpdateFeedURL(), QUrl("http://127.0.0.1:9"));
}

}  // namespace
}  // namespace tessal::app
