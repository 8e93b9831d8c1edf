/*
 * Tests FlagSet against one agent-like set of flags covering every kind. Table rows cover the
 * accepted syntax, the exact error messages followed by the usage, help handling, a flag that is
 * itself named help, and the layout of the usage text. Each row builds a fresh AgentFlags, so no
 * value or output carries over from one row to the next.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessal::flags {
namespace {

using namespace std::chrono_literals;

// The agent's own flags, a realistic mix of every kind.
struct AgentFlags {
  std::string config;
  std::string logLevel;
  bool once = false;
  int64_t workers = 0;
  std::chrono::nanoseconds interval{};
  std::ostringstream out;
  // fs is declared after the targets, so it is destroyed before them, as bound targets must
  // outlive the set.
  FlagSet fs{"tessal-agent"};

  AgentFlags() {
    // Output goes to the string stream, so tests can check both that a successful parse prints
    // nothing and exactly what an error or help prints.
    fs.setOutput(out);
    fs.stringVar(config, "config", "", "path to agent.yml");
    fs.stringVar(logLevel, "log-level", "info", "debug|info|warn|error");
    fs.boolVar(once, "once", false, "run a single pass");
    fs.intVar(workers, "workers", 4, "number of workers");
    fs.durationVar(interval, "reconcile-interval", 30s, "reconcile loop period");
  }
};

TEST(FlagSet, ParsesGoSyntax) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string logLevel;
    bool once;
    int64_t workers;
    std::chrono::nanoseconds interval;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, the expected value of every target and the leftover args; the
  // defaults are "", "info", false, 4 and 30s. For example 1m30s is 90s, 1.5h is 90min and 0x10 is
  // 16.
  const Row rows[] = {
      {"no args keeps defaults", {}, "", "info", false, 4, 30s, {}},
      {"one dash, next arg", {"-config", "/a.yml"}, "/a.yml", "info", false, 4, 30s, {}},
      {"two dashes, equals", {"--config=/b.yml"}, "/b.yml", "info", false, 4, 30s, {}},
      {"value may start with a dash", {"-log-level", "-x"}, "", "-x", false, 4, 30s, {}},
      {"equals with empty value", {"-config="}, "", "info", false, 4, 30s, {}},
      {"value keeps later equals", {"-config=a=b"}, "a=b", "info", false, 4, 30s, {}},
      {"bool alone is true", {"-once"}, "", "info", true, 4, 30s, {}},
      {"bool alone does not eat next arg", {"-once", "false"}, "", "info", true, 4, 30s, {"false"}},
      {"bool with =0", {"--once=0"}, "", "info", false, 4, 30s, {}},
      {"bool with =T", {"-once=T"}, "", "info", true, 4, 30s, {}},
      {"bool with =FALSE", {"-once=FALSE"}, "", "info", false, 4, 30s, {}},
      {"last one wins", {"-config", "a", "-config", "b"}, "b", "info", false, 4, 30s, {}},
      {"hex int", {"-workers", "0x10"}, "", "info", false, 16, 30s, {}},
      {"negative int", {"-workers=-3"}, "", "info", false, -3, 30s, {}},
      {"compound duration", {"-reconcile-interval", "1m30s"}, "", "info", false, 4, 90s, {}},
      {"fractional duration", {"-reconcile-interval=1.5h"}, "", "info", false, 4, 90min, {}},
      {"zero duration", {"-reconcile-interval=0"}, "", "info", false, 4, 0s, {}},
      {"negative duration", {"-reconcile-interval=-500ms"}, "", "info", false, 4, -500ms, {}},
      {"stops at non-flag", {"-once", "verify-release", "-config", "x"}, "", "info", true, 4, 30s,
       {"verify-release", "-config", "x"}},
      {"lone dash is a non-flag", {"-", "-once"}, "", "info", false, 4, 30s, {"-", "-once"}},
      {"double dash consumed", {"-once", "--", "-config", "x"}, "", "info", true, 4, 30s, {"-config", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFlags f;
    auto st = f.fs.parse(row.args);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(f.config, row.config);
    EXPECT_EQ(f.logLevel, row.logLevel);
    EXPECT_EQ(f.once, row.once);
    EXPECT_EQ(f.workers, row.workers);
    EXPECT_EQ(f.interval, row.interval);
    EXPECT_EQ(f.fs.args(), row.rest);
    // A successful parse writes nothing to the output.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Row rows[] = {
      {"undefined flag", {"-x"}, "flag provided but not defined: -x"},
      {"undefined with two dashes and value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"bad duration", {"-reconcile-interval", "abc"}, R"(invalid value "abc" for flag -reconcile-interval: parse error)"},
      {"duration without unit", {"-reconcile-interval=30"}, R"(invalid value "30" for flag -reconcile-interval: parse error)"},
      {"missing value", {"-config"}, "flag needs an argument: -config"},
      {"bad boolean", {"-once=x"}, R"(invalid boolean value "x" for -once: parse error)"},
      {"bool yes is not Go", {"-once=yes"}, R"(invalid boolean value "yes" for -once: parse error)"},
      {"bad int", {"-workers", "4x"}, R"(invalid value "4x" for flag -workers: parse error)"},
      {"int out of range", {"-workers=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -workers: value out of range)"},
      {"three dashes", {"---once"}, "bad flag syntax: ---once"},
      {"equals right after dash", {"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentFlags f;
    auto st = f.fs.parse(row.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), row.want);
    EXPECT_FALSE(is(st.error(), ErrHelp));
    // The error line comes first and the usage header follows it on the same output.
    EXPECT_TRUE(f.out.str().starts_with(row.want + "\nUsage of tessal-agent:\n")) << f.out.str();
  }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
  // "--h" works like "-h" because one or two dashes are accepted before any name.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    AgentFlags f;
    // Help stops parsing at once, so the later -config is never applied and config stays empty.
    auto st = f.fs.parse({arg, "-config", "x"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(is(st.error(), ErrHelp));
    EXPECT_TRUE(f.out.str().starts_with("Usage of tessal-agent:\n")) << f.out.str();
    EXPECT_EQ(f.config, "");
  }
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  bool help = false;
  fs.boolVar(help, "help", false, "show help");
  // Once defined, -help is an ordinary bool flag: it is set to true and parse succeeds without
  // ErrHelp.
  ASSERT_TRUE(fs.parse({"-help"}).has_value());
  EXPECT_TRUE(help);
}

TEST(FlagSet, UsageLaysOutFlagsLikeGo) {
  AgentFlags f;
  bool verbose = false;
  std::string file;
  // A one-letter bool with default true keeps its help on the same line and shows (default true),
  // since true differs from the zero text false.
  f.fs.boolVar(verbose, "v", true, "verbose");
  // The back-quoted word becomes the value name after -file and loses its quotes in the help.
  f.fs.stringVar(file, "file", "", "path to the `artifact` to verify");
  f.fs.usage();
  // Flags come out in name order whatever order they were defined in; -once shows no value name
  // and no default, and -config shows no default because its default is empty.
  EXPECT_EQ(f.out.str(),
            "Usage of tessal-agent:\n"
            "  -config string\n"
            "    \tpath to agent.yml\n"
            "  -file artifact\n"
            "    \tpath to the artifact to verify\n"
            "  -log-level string\n"
            "    \tdebug|info|warn|error (default \"info\")\n"
            "  -once\n"
            "    \trun a single pass\n"
            "  -reconcile-interval duration\n"
            "    \treconcile loop period (default 30s)\n"
            "  -v\tverbose (default true)\n"
            "  -workers int\n"
            "    \tnumber of workers (default 4)\n");
}

}  // namespace
}  // namespace tessal::flags
