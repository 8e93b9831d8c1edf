#include "Platform/browser_commands.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// An address a shell would read as syntax: it must reach the command as
// one word, untouched, wherever it goes.
constexpr const char* kAddress = "http://127.0.0.1:9/a b;c'd\"e$(touch x)`id`\\f?state=%s&g=*";

TEST(BrowserCommandsTest, EachEntryIsSplitIntoWordsAndTheAddressTakesThePlaceOfPercentS) {
  const std::string a = kAddress;
  const struct {
    const char* list;
    Commands commands;
  } rows[] = {
      {"firefox", {{"firefox", a}}},
      {"chromium --new-window %s", {{"chromium", "--new-window", a}}},
      {"  browser\t-a   -b  ", {{"browser", "-a", "-b", a}}},
      {"open --url=%s --again=%s", {{"open", "--url=" + a, "--again=" + a}}},
      {"first %s:second", {{"first", a}, {"second", a}}},
      {"::only::", {{"only", a}}},
      {"", {}},
      {" : ", {}},
      // Quotes and escapes keep white space in a word, as in a profile
      // folder under a HOME with a space.
      {"/usr/bin/chromium '--user-data-dir=/home/a b/p' %s", {{"/usr/bin/chromium", "--user-data-dir=/home/a b/p", a}}},
      {"b \"x y\" \"q\\\"r\\\\\" \"\\n\"", {{"b", "x y", "q\"r\\", "\\n", a}}},
      {"b x\\ y 'it'\\''s' ''", {{"b", "x y", "it's", "", a}}},
      // An entry whose quote never closes is left out, the rest kept.
      {"broken 'x:next", {{"next", a}}},
      {"broken \"x:next\\", {}},
      // Nothing in the list is expanded.
      {"$HOME/browser ~ *", {{"$HOME/browser", "~", "*", a}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list);
    EXPECT_EQ(browserCommands(row.list, a), row.commands);
  }
}

}  // namespace
}  // namespace tessal::app
