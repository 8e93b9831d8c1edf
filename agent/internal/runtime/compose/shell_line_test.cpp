#include "agent/internal/runtime/compose/shell_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

namespace tt = tessal::testsupport;
using ::testing::HasSubstr;

constexpr std::string_view kValue = "@V@";  // where a row's value goes

// The line with `value` placed at its mark, or why it cannot go there.
std::expected<std::string, std::string> placedIn(std::string_view row, std::string_view value) {
  const size_t at = row.find(kValue);
  ShellLine line(ShellLine::Reader::shell);
  line.read(row.substr(0, at));
  auto placed = line.place(value);
  if (!placed) return placed;
  return std::string(row.substr(0, at)) + *placed + std::string(row.substr(at + kValue.size()));
}

// The shells a container runs a health check with, those this machine has.
std::vector<std::vector<std::string>> shells() {
  std::vector<std::vector<std::string>> found;
  // bash --posix is /bin/sh in some images.
  for (const auto& shell : std::vector<std::vector<std::string>>{
           {"/usr/bin/dash"}, {"/usr/bin/bash"}, {"/usr/bin/bash", "--posix"}, {"/usr/bin/busybox", "sh"}}) {
    if (std::filesystem::exists(shell[0])) found.push_back(shell);
  }
  return found;
}

// Values a shell would read as a command, a quote, an escape or a pattern.
const std::vector<std::string>& shellValues() {
  static const std::vector<std::string> values = {
      "; id", "x; touch ./PWNED", "$(id)", "`id`", "a'b", "a\"b", "\\", "a\nid", "*", "~", "#x", "", " lead",
      "a  b;echo PWNED", "${HOME}", "$1", "5.00", "!x", "-n", "it's $x", ")", "}", "'\"'"};
  return values;
}

// Where a value can stand in a shell line, each shell prints it as given:
// the line's output with the value is its output with a plain word there,
// that word read as the value.
TEST(ComposeShellLineTest, EveryShellReadsAPlacedValueAsPlainData) {
  const char* rows[] = {
      "printf '<%s>' @V@",
      "printf '<%s>' x@V@y",
      "printf '<%s>' \"a @V@ b\"",
      "printf '<%s>' 'a @V@ b'",
      "printf '<%s>' \"$(echo \"a  b\")\" @V@",
      "printf '<%s>' `echo a` @V@",
      "printf '<%s>' ${HOME:-x} \"${HOME}@V@\"",
      "printf '<%s>' $((1 + (2))) @V@",
      "printf '<%s>' $(echo ')') @V@",
      "printf '<%s>' $(echo a # )\n) @V@",
      "case x in x) printf '<%s>' @V@;; esac",
      "# it's a note\nprintf '<%s>' @V@",
      "(printf '<%s>' @V@)",
      "printf '<%s>' \"$1\"@V@ $1",
      "printf '<%s>' a#b @V@ # after",
      "[ a = a ] && ( (printf '<%s>' @V@) )",
      "printf '<%s>' $(echo a)#'b' `echo c`#'d' @V@",
      "printf '<%s>' a \\\n# it's a note\nprintf '<%s>' @V@",
      "printf '<%s>' \"$HOME\" \"x@V@\" $1@V@",
      // bash's arithmetic that ends before the value.
      "x=$[ 1 ]; printf '<%s>' $x @V@",
      "a[1]=1; b[2]+=1; printf '<%s>' a[1] @V@",
      // Line continuations, taken out before the shell reads on.
      "printf '<%s>' \"$\\\n(echo a)\" $\\\n{1:-b} \"$\\\n1\" @V@",
      "printf '<%s>' $(\\\n(1 + 2)) @V@",
      // Where a command begins the value stands after its first word.
      "if true; then printf '<%s>' @V@; else :; fi",
      "A=1 2>/dev/null printf '<%s>' @V@ 2>&1",
      "! { printf '<%s>' @V@; } || while false; do :; done",
      "A=@V@ && printf '<%s>' \"$A\"",
      "printf '<%s>' if then @V@",
      "f() { printf '<%s>' @V@; }; f",
  };
  const auto available = shells();
  if (available.empty()) GTEST_SKIP() << "no shell";
  tt::TempDir scratch;
  const auto& values = shellValues();
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // One run for all values, one for as many plain words.
    std::string withValues, withWords;
    for (size_t i = 0; i < values.size(); ++i) {
      auto placed = placedIn(row, values[i]);
      ASSERT_TRUE(placed) << placed.error();
      withValues += *placed + "\nprintf '|'\n";
      withWords += *placedIn(row, fmt::format("word{}x", i)) + "\nprintf '|'\n";
    }
    for (const auto& shell : available) {
      SCOPED_TRACE(shell[0]);
      // In the scratch folder, where a value run as a command would leave its file.
      auto run = [&](const std::string& script) {
        std::vector<std::string> argv = shell;
        argv.insert(argv.end(), {"-c", "cd \"$0\" || exit 9\n" + script, scratch.path().string()});
        return tt::runProgram(argv, scratch.path());
      };
      auto got = run(withValues);
      auto want = run(withWords);
      ASSERT_EQ(want.status, 0) << want.err;
      for (size_t i = values.size(); i-- > 0;) {
        const std::string word = fmt::format("word{}x", i);
        for (size_t at = want.out.find(word); at != std::string::npos; at = want.out.find(word, at + values[i].size())) {
          want.out.replace(at, word.size(), values[i]);
        }
      }
      EXPECT_EQ(got.out, want.out) << got.err;
      EXPECT_FALSE(std::filesystem::exists(scratch.path() / "PWNED"));
    }
  }
}

// Where the shell's own syntax would read the value, it is refused by
// where it stands, whatever the value.
TEST(ComposeShellLineTest, APlaceholderInsideTheShellsOwnSyntaxIsRefused) {
  struct Row {
    const char* line;
    const char* why;
  };
  const Row rows[] = {
      {"printf '<%s>' `echo @V@`", "stands inside backquotes in a health check's shell line, where the shell would run "
                                   "the value as a command"},
      {"printf '<%s>' \"`echo @V@`\"", "inside backquotes"},
      {"printf '<%s>' \"$(echo @V@)\"", "inside \"$(...)\""},
      {"printf '<%s>' \"$(echo \"@V@\")\"", "inside \"$(...)\""},
      {"printf '<%s>' $((@V@))", "inside \"$((...))\""},
      {"printf '<%s>' ${X:-@V@}", "inside the shell's \"${...}\""},
      {"printf '<%s>' \"${X:-a}${X:-@V@}\"", "inside the shell's \"${...}\""},
      {"cat <(echo @V@)", "inside \"<(...)\""},
      // bash reads a quoted word as arithmetic here, and past a line break after an error there.
      {"((!@V@))", "inside bash's \"((...))\""},
      {"[[ $(echo 1) -eq @V@ ]] && echo x", "inside bash's \"[[...]]\""},
      {"x=(&&)) @V@", "follows, in a health check's shell line, bash's \"NAME=(...)\""},
      // The shells find the end of these each its own way: nothing after them.
      {"printf '<%s>' `echo \"a\"` @V@", "follows, in a health check's shell line, a quote inside backquotes, which "
                                           "shells read in different ways"},
      {"printf '<%s>' ${X:-{a}} @V@", "follows, in a health check's shell line, a \"{\" inside \"${...}\""},
      {"printf '<%s>' $(case x in x) echo;; esac) @V@", "follows, in a health check's shell line, \"case\" inside"},
      {"printf '<%s>' $'a' @V@", "follows, in a health check's shell line, \"$'\""},
      {"cat <<EOF\n@V@\nEOF", "follows, in a health check's shell line, a here-document"},
      {"cat <\\\n<EOF\n@V@\nEOF", "follows, in a health check's shell line, a here-document"},
      // Read together with the value.
      {"printf '<%s>' $@V@", "follows a \"$\""},
      {"printf '<%s>' \"$@V@\"", "follows a \"$\""},
      {"printf '<%s>' \"$X@V@\"", "follows a \"$NAME\""},
      {"printf '<%s>' \\@V@", "follows a \"\\\""},
      {"printf '<%s>' \"\\@V@\"", "follows a \"\\\""},
      {"printf '<%s>' x # @V@", "stands in a comment"},
      {"printf '<%s>' x;# @V@", "stands in a comment"},
      {"printf '<%s>' x >#@V@", "stands in a comment"},
      // bash reads these as arithmetic, a quoted word's "$(...)" included.
      {"x=$[ @V@ ]; echo $x", "stands inside bash's \"$[...]\" in a health check's shell line, where the shell would "
                              "read the value as arithmetic"},
      {"printf '<%s>' \"$[1+@V@]\"", "inside bash's \"$[...]\""},
      {"x=$[ 1 # ]\n@V@", "follows, in a health check's shell line, a \"#\" inside bash's \"$[...]\""},
      {"a[@V@]=1", "stands inside the subscript of bash's \"NAME[...]\""},
      {"n[@V@]=1; echo ok", "inside the subscript of bash's \"NAME[...]\""},
      {"a[1]=1 b[x[@V@]]+=1", "inside the subscript of bash's \"NAME[...]\""},
      {"a[ 1 ]=@V@", "follows, in a health check's shell line, a blank or an operator inside bash's \"NAME[...]\""},
      // A line continuation hides nothing that follows a "$".
      {"printf '<%s>' \"$\\\n(printf %s @V@)\"", "inside \"$(...)\""},
      {"printf '<%s>' $(\\\n(@V@))", "inside \"$((...))\""},
      {"printf '<%s>' $\\\n{X:-@V@}", "inside the shell's \"${...}\""},
      {"printf '<%s>' $\\\n'a' @V@", "follows, in a health check's shell line, \"$'\""},
      {"printf '<%s>' \"$\\\nX@V@\"", "follows a \"$NAME\""},
      {"printf '<%s>' $\\\n@V@", "follows a \"$\""},
      {"printf '<%s>' a \\@V@", "follows a \"\\\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto placed = placedIn(row.line, "x");
    ASSERT_FALSE(placed) << *placed;
    EXPECT_THAT(placed.error(), HasSubstr(row.why));
    EXPECT_THAT(placed.error(), HasSubstr("write the health check as a list beginning \"CMD\""));
  }
}

// A value in a command's first word would choose what runs, quoted or not.
TEST(ComposeShellLineTest, APlaceholderInACommandsFirstWordIsRefused) {
  const char* rows[] = {
      "@V@ RAN", "x@V@ RAN", "\"@V@\" RAN", "true; @V@", "true & @V@", "true && @V@", "false || @V@", "echo | @V@",
      "(@V@)", "{ @V@; }", "true\n@V@", "! @V@", "if @V@; then :; fi", "if :; then @V@; fi", "if false; then :; else @V@; fi",
      "if false; then :; elif @V@; then :; fi", "for x in a; do @V@; done", "while @V@; do :; done",
      "until @V@; do :; done", "A=1 B+=2 c[1]=3 @V@", "2>/dev/null @V@", ">x <y @V@", "x=$(echo) \\\n@V@",
      "# a note\n@V@", "case x in x) @V@;; esac", "A@V@=1", "th\\\nen=1 @V@", "function f { @V@; }",
      "f() { @V@; }", "time -p @V@", "coproc c { @V@; }",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    auto placed = placedIn(row, "touch");
    ASSERT_FALSE(placed) << *placed;
    EXPECT_EQ(placed.error(), "its placeholder stands in a command's first word in a health check's shell line, "
                              "where the value would choose the program that runs — name the program in the template "
                              "and place the value after it");
  }
}

}  // namespace
}  // namespace tessal::compose
