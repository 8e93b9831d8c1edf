/*
 * Tests ReadEnvFile and EnvFileText three ways. A table of env files gives the exact refusal text
 * each must produce, or acceptance. A second table gives the values python-dotenv reads from each
 * file. Where /usr/bin/docker-compose is installed, values are written with EnvFileText and
 * compared with what docker-compose 1.29 fills into a compose body, and ReadEnvFile is checked
 * against compose on a file holding no "${". Expected error texts are built from suffixes copied
 * from ReadEnvFile's messages, so a change to a message must be made in both places.
 */
#include "agent/internal/runtime/compose/env_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

namespace tt = tessal::testsupport;

// Each row runs under SCOPED_TRACE with its name, so a failing expectation reports which row it
// came from.
TEST(ComposeEnvFileTest, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // the whole error text; empty: accepted
  };
  // The three refusals of a name, as they follow its quoted form: the COMPOSE_/DOCKER_ prefixes, a
  // name compose's own environment holds, and the LD_ prefix.
  const std::string compose = " is a setting of compose's own (COMPOSE_*, DOCKER_*)";
  const std::string loader = " would steer the dynamic loader of the programs compose runs (LD_*)";
  const std::string composesOwn =
      " is in compose's own environment, whose value compose would give the app in place of the file's";
  // The refusals of a value name its key and line, never the value.
  auto valueOfA = [](int line, const std::string& why) {
    return "env file: the value of \"A\" on line " + std::to_string(line) + " " + why;
  };
  const std::string blankQuote =
      valueOfA(1, "has white space before its quote (python-dotenv would read it on past its line)");
  const std::string escapeInQuotes =
      "holds a backslash inside double quotes (python-dotenv would read it as an escape)";
  const std::string lineBreak = "holds a line break or control character";
  const std::string quoteOpen = "leaves a quote open (it would run on past its line)";
  const std::string textAfterQuote = "has text after its closing quote (python-dotenv would drop the line)";
  const std::string notPlain = " is not a plain name (a letter or \"_\", then letters, digits or \"_\")";
  // Several rows turn on the order of the checks. In "export COMPOSE_X=1" the name check fails
  // before the prefix check, because the name holds a space. In "'A=B'=1" the line splits at its
  // first "=", giving the name "'A". In "A="x\"" the backslash in double quotes is refused before
  // the open-quote check could run. "A=1\r\n" fails on its value, because only "\n" ends a line
  // and the "\r" stays in the value.
  const Row rows[] = {
      {"empty", "", ""},
      {"names, values, comments and blank lines",
       "# the site\nSITE_NAME=My site # not a comment to everyone, but a value all the same\n\n_X9=\nQ=\"a b\"\n"
       "S='c=d' \nT=tab\there\nU=\xe2\x82\xac\nCOMPOSER=1\n",
       ""},
      {"no final line feed", "A=1", ""},
      {"compose setting", "A=1\nCOMPOSE_FORCE_WINDOWS_HOST=1\n", "env file: \"COMPOSE_FORCE_WINDOWS_HOST\"" + compose},
      {"another engine", "DOCKER_HOST=tcp://198.51.100.1:2375\n", "env file: \"DOCKER_HOST\"" + compose},
      {"compose setting in lower case", "compose_x=1\n", "env file: \"compose_x\"" + compose},
      {"docker setting in mixed case", "Docker_Config=/tmp\n", "env file: \"Docker_Config\"" + compose},
      {"exported", "export COMPOSE_X=1\n", "env file: name \"export COMPOSE_X\" on line 1" + notPlain},
      {"space before the equals sign", "A =1\n", "env file: name \"A \" on line 1" + notPlain},
      {"leading space", " COMPOSE_X=1\n", "env file: name \" COMPOSE_X\" on line 1" + notPlain},
      {"quoted name holding an equals sign", "'A=B'=1\n", "env file: name \"'A\" on line 1" + notPlain},
      {"colon form", "A=1\nCOMPOSE_X: 1\n", "env file: line 2 is not NAME=VALUE"},
      {"leading digit", "1A=x\n", "env file: name \"1A\" on line 1" + notPlain},
      {"byte-order mark", "\xef\xbb\xbf" "A=1\n", "env file: name \"\xef\xbb\xbf" "A\" on line 1" + notPlain},
      {"carriage return line end", "A=1\r\nB=2\n", valueOfA(1, lineBreak)},
      {"lone carriage return", "A=x\rCOMPOSE_X=1\n", valueOfA(1, lineBreak)},
      {"next line", "A=x\xc2\x85" "COMPOSE_X=1\n", valueOfA(1, lineBreak)},
      {"line separator", "A=x\xe2\x80\xa8" "B=1\n", valueOfA(1, lineBreak)},
      {"paragraph separator", "A=x\xe2\x80\xa9\n", valueOfA(1, lineBreak)},
      {"nul", std::string("A=x\0y\n", 6), valueOfA(1, lineBreak)},
      {"comment with a carriage return", "# x\rCOMPOSE_X=1\n", "env file: the comment on line 1 holds a line break"},
      {"quote left open", "A=\"x\nCOMPOSE_X=1\"\n", valueOfA(1, quoteOpen)},
      {"closing quote escaped", "A=\"x\\\"\nB=1\"\n", valueOfA(1, escapeInQuotes)},
      {"single closing quote escaped", "A='x\\'\nB=1'\n", valueOfA(1, quoteOpen)},
      {"loader setting", "LD_PRELOAD=/tmp/x.so\n", "env file: \"LD_PRELOAD\"" + loader},
      {"loader setting in lower case, handed on by compose", "A=1\nld_library_path_orig=/tmp\n",
       "env file: \"ld_library_path_orig\"" + loader},
      // compose takes its own environment's value over the file's.
      {"compose's search path", "A=1\nPATH=/opt/app/bin\n", "env file: \"PATH\"" + composesOwn},
      {"the plugin shell's folder in lower case", "pwd=/x\n", "env file: \"pwd\"" + composesOwn},
      {"the shell's last argument", "_=x\n", "env file: \"_\"" + composesOwn},
      {"Python's locale", "LC_CTYPE=C\n", "env file: \"LC_CTYPE\"" + composesOwn},
      {"the docker tool's telemetry", "OTEL_RESOURCE_ATTRIBUTES=x\n", "env file: \"OTEL_RESOURCE_ATTRIBUTES\"" + composesOwn},
      {"names merely holding compose's", "PATHS=1\nMY_PATH=2\n_PWD=3\nLC_ALL=C\n", ""},
      {"names merely holding LD", "OLD_PATH=1\nLDAP_URI=x\nBUILD_LD_FLAGS=y\n", ""},
      {"space between the equals sign and a quote", "A= \"x\nCOMPOSE_X=1\nB=2\"\n", blankQuote},
      {"tab between the equals sign and a closed quote", "A=\t'x'\n", blankQuote},
      {"spaces before a plain value", "A=  x y\n", ""},
      {"new line escape in double quotes", "A=\"x\\ny\"\n", valueOfA(1, escapeInQuotes)},
      {"vertical tab escape in double quotes", "B=1\nA=\"\\v\"\n", valueOfA(2, escapeInQuotes)},
      {"backslashes outside double quotes", "A=C:\\x\\n\nB='\\n'\n", ""},
      {"latin-1 value", "A=1\nB=caf\xe9\n", "env file: line 2 is not UTF-8 text"},
      {"latin-1 comment", "# caf\xe9\n", "env file: line 1 is not UTF-8 text"},
      {"truncated sequence at the end", "A=\xe2\x82", "env file: line 1 is not UTF-8 text"},
      {"single quote left open", "A='x\n", valueOfA(1, quoteOpen)},
      // python-dotenv takes Unicode's spaces for white space as well.
      {"no-break space between the equals sign and a quote", "A=\u00a0'x\nCOMPOSE_X=1'\n", blankQuote},
      {"ideographic space between the equals sign and a quote", "A=\u3000\"x\"\n", blankQuote},
      {"thin space and a space before a quote", "B=1\nA=\u2009 'x'\n",
       valueOfA(2, "has white space before its quote (python-dotenv would read it on past its line)")},
      {"Unicode spaces before a plain value", "A=\u00a0\u3000x\n", ""},
      {"text after a closing single quote", "A='x'y\n", valueOfA(1, textAfterQuote)},
      {"text after a closing double quote", "B=2\nC=3\nA=\"x\" y\n", valueOfA(3, textAfterQuote)},
      {"a quote after a closing quote", "A='x''y'\n", valueOfA(1, textAfterQuote)},
      {"white space and a comment after a closing quote", "A='x' # note\nB=\"y\"#note\nC='z'\u3000\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ReadEnvFile(row.text);
    // An empty want means the file must be accepted; the text after << is evaluated only when the
    // expectation fails, so got.error() is read only when got holds an error.
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Every row is tried: one accepted by mistake ends nothing.
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), row.want);
    }
  }
}


// The values python-dotenv reads, with nothing filled in; "${...}" stays.
TEST(ComposeEnvFileTest, ValuesAsPythonDotenvReadsThem) {
  // Each row pairs a file with the whole map ReadEnvFile must return, so a missing or extra name
  // fails as well as a wrong value.
  struct Row {
    const char* name;
    std::string text;
    EnvValues want;
  };
  // Traces: in "C= #z" the leading space is skipped before the value starts, so "#" is its first
  // character and not a comment; "B=x#y" keeps "#" because no white space comes before it.
  // Single-quoted 'a\\b\c' becomes a\b\c, while the unquoted a\\b keeps both backslashes.
  const Row rows[] = {
      {"plain, quoted and empty", "A=1\nB='two words'\nC=\"three\"\nD=\n", {{"A", "1"}, {"B", "two words"}, {"C", "three"}, {"D", ""}}},
      {"a comment after white space ends a plain value", "A=x y  # note\nB=x#y\nC= #z\n", {{"A", "x y"}, {"B", "x#y"}, {"C", "#z"}}},
      {"white space around a plain value, Unicode's too", "A= \u00a0x\u3000 \n", {{"A", "x"}}},
      {"a comment after a closing quote", "A=' x ' # note\n", {{"A", " x "}}},
      {"two backslashes in single quotes are one", "A='a\\\\b\\c'\nB=a\\\\b\n", {{"A", "a\\b\\c"}, {"B", "a\\\\b"}}},
      {"dollars stay", "A=${HOME}\nB='$(id)'\nC=\"${X:-y}\"\nD=a$$b\n", {{"A", "${HOME}"}, {"B", "$(id)"}, {"C", "${X:-y}"}, {"D", "a$$b"}}},
      {"a later line wins", "A=1\nA=2\n", {{"A", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ReadEnvFile(row.text);
    // ASSERT stops this test at the first file that is refused, because *got below needs a value.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
}

// The values docker-compose 1.29 fills into a body from the env file in dir,
// read through python-dotenv with its interpolation on; the body names each
// of `names` as "$NAME". compose's environment holds HOME and X, which a
// value must never pull in.
EnvValues composeReads(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  // Each name becomes an entry such as `V1: "$V1"` under the service's environment, so compose
  // fills it in from the .env beside the file.
  std::string body = "services:\n  s:\n    image: busybox\n    environment:\n";
  for (const auto& name : names) body += "      " + name + ": \"$" + name + "\"\n";
  tt::writeText(dir / "docker-compose.yml", body);
  // compose prints each "$" of a value as "$$".
  static constexpr const char* kEnvironment =
      "import json, sys, yaml\n"
      "env = yaml.safe_load(sys.stdin)['services']['s']['environment']\n"
      "print(json.dumps({k: v.replace('$$', '$') for k, v in env.items()}))\n";
  // env -i leaves compose only this PATH, HOME and X, so a value that pulls in ${HOME} or ${X}
  // shows up as /home/agent or from-compose and not as written. Inside sh -c, $0 is the Python
  // program and $1 the folder.
  auto ran = tt::runProgram({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=/home/agent", "X=from-compose", "/bin/sh",
                             "-c", "cd \"$1\" && docker-compose --project-name env-test config | python3 -c \"$0\"",
                             kEnvironment, dir.string()},
                            dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // On a failed run the empty map makes the caller's comparison fail too, and that comparison
  // prints the .env text.
  if (ran.status != 0) return {};
  return nlohmann::json::parse(ran.out).get<EnvValues>();
}

// What the agent writes for compose gives each value back unchanged; and
// for an env file without "${", which python-dotenv would fill in, the
// values read here are the ones compose reads from the file as it stands.
TEST(ComposeEnvFileTest, ComposeGetsEachValueAsWritten) {
  // Skips rather than fails where docker-compose is not installed.
  if (!std::filesystem::exists("/usr/bin/docker-compose")) GTEST_SKIP() << "no docker-compose (run scripts/setup)";
  // EnvFileText must rewrite these values for them to survive python-dotenv. V4 "${HOME}" is
  // written as '${:-$}{HOME}', whose empty-named variable defaults to "$". V13, a lone backslash,
  // is written as '${:-\}'. V7 already holds "${:-$}", the very form the writer produces, and V12
  // mixes "$$" with "${".
  const EnvValues values = {
      {"V1", "Xy7$kLm9!"},  {"V2", "secret$"},       {"V3", "a$$b"},       {"V4", "${HOME}"},
      {"V5", "$(id)"},      {"V6", "${X:-y}"},       {"V7", "${:-$}{X}"},  {"V8", "it's \\'q\\' \\\\"},
      {"V9", "\"dq\" #no"}, {"V10", " padded\u3000"}, {"V11", ""},          {"V12", "$${X}$"},
      {"V13", "\\"},
  };
  std::vector<std::string> names;
  // Names come out of the map in its key order; that order does not matter, since composeReads
  // gives back a map.
  for (const auto& [name, unused] : values) names.push_back(name);
  tt::TempDir dir;
  tt::writeText(dir.path() / ".env", EnvFileText(values));
  // The file's text is printed on a mismatch, so the escaping can be seen.
  EXPECT_EQ(composeReads(dir.path(), names), values) << tt::readText(dir.path() / ".env");

  // This file holds no "${", so python-dotenv's filling-in changes nothing. P7=it's is a plain
  // value because its quote is not the first character, P6 keeps its "#", and P4 reads as a\b\c
  // without the comment.
  const std::string asWritten =
      "P1=Xy7$kLm9!\nP2=x y  # note\nP3= \u00a0x\u3000 \nP4='a\\\\b\\c' # note\nP5=\"$(id)\"\nP6=#z\nP7=it's\n";
  // The file must be accepted before compose's reading of it is compared with ReadEnvFile's map.
  auto read = ReadEnvFile(asWritten);
  ASSERT_TRUE(read) << read.error().message();
  tt::writeText(dir.path() / ".env", asWritten);
  EXPECT_EQ(composeReads(dir.path(), {"P1", "P2", "P3", "P4", "P5", "P6", "P7"}), *read);
}

}  // namespace
}  // namespace tessal::compose
