#include "agent/internal/runtime/compose/env_file.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal::compose {
namespace {

TEST(ComposeEnvFileTest, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // the whole error text; empty: accepted
  };
  const std::string compose = " is a setting of compose's own (COMPOSE_*, DOCKER_*)";
  const std::string loader = " would steer the dynamic loader of the programs compose runs (LD_*)";
  const std::string blankQuote =
      "env file: the value of \"A\" has white space before its quote (python-dotenv would read it on past its line)";
  const std::string escapeInQuotes =
      "env file: the value of \"A\" holds a backslash inside double quotes (python-dotenv would read it as an escape)";
  const std::string notPlain = " is not a plain name (a letter or \"_\", then letters, digits or \"_\")";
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
      {"carriage return line end", "A=1\r\nB=2\n", "env file: the value of \"A\" holds a line break or control character"},
      {"lone carriage return", "A=x\rCOMPOSE_X=1\n",
       "env file: the value of \"A\" holds a line break or control character"},
      {"next line", "A=x\xc2\x85" "COMPOSE_X=1\n", "env file: the value of \"A\" holds a line break or control character"},
      {"line separator", "A=x\xe2\x80\xa8" "B=1\n", "env file: the value of \"A\" holds a line break or control character"},
      {"paragraph separator", "A=x\xe2\x80\xa9\n", "env file: the value of \"A\" holds a line break or control character"},
      {"nul", std::string("A=x\0y\n", 6), "env file: the value of \"A\" holds a line break or control character"},
      {"comment with a carriage return", "# x\rCOMPOSE_X=1\n", "env file: the comment on line 1 holds a line break"},
      {"quote left open", "A=\"x\nCOMPOSE_X=1\"\n",
       "env file: the value of \"A\" leaves a quote open (it would run on past its line)"},
      {"closing quote escaped", "A=\"x\\\"\nB=1\"\n", escapeInQuotes},
      {"single closing quote escaped", "A='x\\'\nB=1'\n",
       "env file: the value of \"A\" leaves a quote open (it would run on past its line)"},
      {"loader setting", "LD_PRELOAD=/tmp/x.so\n", "env file: \"LD_PRELOAD\"" + loader},
      {"loader setting in lower case, handed on by compose", "A=1\nld_library_path_orig=/tmp\n",
       "env file: \"ld_library_path_orig\"" + loader},
      {"names merely holding LD", "OLD_PATH=1\nLDAP_URI=x\nBUILD_LD_FLAGS=y\n", ""},
      {"space between the equals sign and a quote", "A= \"x\nCOMPOSE_X=1\nB=2\"\n", blankQuote},
      {"tab between the equals sign and a closed quote", "A=\t'x'\n", blankQuote},
      {"spaces before a plain value", "A=  x y\n", ""},
      {"new line escape in double quotes", "A=\"x\\ny\"\n", escapeInQuotes},
      {"vertical tab escape in double quotes", "B=1\nA=\"\\v\"\n", escapeInQuotes},
      {"backslashes outside double quotes", "A=C:\\x\\n\nB='\\n'\n", ""},
      {"latin-1 value", "A=1\nB=caf\xe9\n", "env file: line 2 is not UTF-8 text"},
      {"latin-1 comment", "# caf\xe9\n", "env file: line 1 is not UTF-8 text"},
      {"truncated sequence at the end", "A=\xe2\x82", "env file: line 1 is not UTF-8 text"},
      {"single quote left open", "A='x\n", "env file: the value of \"A\" leaves a quote open (it would run on past its line)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateEnvFile(row.text);
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Every row is tried: one accepted by mistake ends nothing.
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), row.want);
    }
  }
}

}  // namespace
}  // namespace tessal::compose
