/*
 * Checks the message, or the acceptance, that CheckPinnedComposeTree and CheckComposeTree give for
 * a table of compose services. Each row's lines are added under a service "web" with an nginx
 * image. The pinned check must give the variable refusal built from variableRefused and
 * readInLine. The unpinned check gives the row's own expectation: "same" means the pinned message,
 * and an empty one means accepted.
 */
#include "agent/internal/runtime/compose/code_variables.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/runtime/compose/policy.h"

namespace tessal::compose {
namespace {

// Builds the exact refusal of CheckCodeVariables: the place, the quoted form, then the tail that
// says what the word is and how to read the value instead.
std::string variableRefused(const std::string& where, const std::string& form, const std::string& into) {
  return "compose body: " + where + ": compose would fill \"" + form +
         "\" in from the env file, whose values are the user's, into " + into;
}

// Where a line reads the variable instead, keeping its default.
std::string readInLine(const std::string& spot, const std::string& name, const std::string& form, const std::string& read) {
  // For a shell line, the tail tells the template to pass the form through "environment" under
  // name and read it as read. Read is the form with its "$" doubled, so compose leaves it to the
  // shell with the default intact.
  return spot + " as code — no quoting keeps a value plain data there: add " + name + ": \"" + form +
         "\" to the service's \"environment\" and read it in the line as \"" + read +
         "\", in double quotes, never inside single quotes";
}

// The unpinned check's own refusal for a place where any "$" that compose fills is refused,
// whatever the variable.
std::string dollarRefused(const std::string& where) {
  return "compose body: " + where + " holds a \"$\" that compose would fill in (write \"$$\" for a literal \"$\")";
}

// An env file's variable in code, or where it would choose what a shell or an
// interpreter runs, is refused by its name in every template; where the
// closed table refuses a "$" anyway, it keeps its own refusal.
TEST(ComposeCodeVariablesTest, AVariableInCodeIsRefusedInEveryTemplate) {
  struct Row {
    const char* name;
    std::string lines;  // of service "web"
    // Expected message of the pinned check; empty means the tree is accepted.
    std::string pinned;
    std::string unpinned;  // empty: accepted
  };
  const std::string healthcheck = "services.web.healthcheck.test";
  const std::string healthLine = "a health check's shell line, which the container's shell runs";
  const std::string sh = "a line that sh runs";
  // Places are written as the checks report them, with a list item's index in brackets after its
  // member. So the fifth word of a command list is command[4], and the second item of a health
  // check's test is test[1].
  const Row rows[] = {
      {"a health check written as one text", "    healthcheck: {test: \"echo ${GREETING}\"}\n",
       variableRefused(healthcheck, "${GREETING}", readInLine(healthLine, "GREETING", "${GREETING}", "$${GREETING}")),
       dollarRefused(healthcheck)},
      {"the line after CMD-SHELL", "    healthcheck: {test: [CMD-SHELL, \"curl -f $URL\"]}\n",
       variableRefused(healthcheck + "[1]", "$URL", readInLine(healthLine, "URL", "$URL", "$$URL")),
       dollarRefused(healthcheck + "[1]")},
      {"CMD-SHELL from the env file", "    healthcheck: {test: [\"${KIND}\", \"echo ${X:-a}\"]}\n",
       variableRefused(healthcheck + "[1]", "${X:-a}", readInLine(healthLine, "X", "${X:-a}", "$${X:-a}")),
       "compose body: " + healthcheck + " must begin with \"CMD\", \"CMD-SHELL\" or \"NONE\""},
      // The default stays the variable's, in the environment and in the line.
      {"a shell's line with a default",
       "    command: [sh, -c, \"psql \\\"postgres://app:${PSQL_PASS:-password}@db/app\\\"\"]\n",
       variableRefused("services.web.command[2]", "${PSQL_PASS:-password}",
                 readInLine(sh, "PSQL_PASS", "${PSQL_PASS:-password}", "$${PSQL_PASS:-password}")),
       "same"},
      {"a shell's line in a command written as one text", "    command: sh -c \"echo ${GREETING}\"\n",
       variableRefused("services.web.command", "${GREETING}", readInLine(sh, "GREETING", "${GREETING}", "$${GREETING}")), "same"},
      {"a shell's line in a command list", "    command: [/bin/bash, -o, pipefail, -ec, \"exec app --name=$NAME\"]\n",
       variableRefused("services.web.command[4]", "$NAME", readInLine("a line that bash runs", "NAME", "$NAME", "$$NAME")),
       "same"},
      {"a command that the entrypoint's shell runs", "    entrypoint: [sh, -c]\n    command: \"'echo ${X}' a\"\n",
       variableRefused("services.web.command", "${X}", readInLine(sh, "X", "${X}", "$${X}")), "same"},
      {"a shell behind timeout, written as one text", "    command: \"timeout 10 sh -c 'echo ${X}'\"\n",
       variableRefused("services.web.command", "${X}", readInLine(sh, "X", "${X}", "$${X}")), "same"},
      {"a shell behind gosu", "    command: [gosu, nobody, sh, -c, \"echo ${GREETING}\"]\n",
       variableRefused("services.web.command[4]", "${GREETING}", readInLine(sh, "GREETING", "${GREETING}", "$${GREETING}")),
       "same"},
      {"a shell after env and busybox", "    entrypoint: [/usr/bin/env, A=1, busybox, sh, -c, \"echo ${X}\"]\n",
       variableRefused("services.web.entrypoint[5]", "${X}", readInLine(sh, "X", "${X}", "$${X}")), "same"},
      {"a shell after the image's own entrypoint",
       "    entrypoint: [/docker-entrypoint.sh]\n    command: [sh, -c, \"echo $X\"]\n",
       variableRefused("services.web.command[2]", "$X", readInLine(sh, "X", "$X", "$$X")), "same"},
      // A value among the shell's options could be a "-c", or the line itself.
      {"a variable among the shell's options", "    command: \"sh ${OPTS} 'echo hi'\"\n",
       variableRefused("services.web.command", "${OPTS}", "what sh runs, which a value would choose — name it in the template"),
       "same"},
      {"an interpreter's code", "    command: [python3, -c, \"print('$X')\"]\n",
       variableRefused("services.web.command[2]", "$X",
                 "code that python3 runs — add X: \"$X\" to the service's \"environment\" and read it from the "
                 "environment in the code"),
       "same"},
      // The template may leave the program to the user; its options and code stay the template's.
      {"the program a wrapper runs", "    command: [timeout, \"10\", \"$PROG\", -v]\n", "", ""},
      {"the program that runs", "    entrypoint: \"${E} --serve\"\n", "", ""},
      // The value reaches the line through the container's environment.
      {"the shell reads the variable itself",
       "    environment: {GREETING: \"${GREETING:-hi}\"}\n    command: [sh, -c, \"echo \\\"$$GREETING\\\" \\\"$$0\\\"\", "
       "\"$X\"]\n    healthcheck: {test: [CMD-SHELL, \"echo \\\"$${GREETING:-hi}\\\"\"]}\n",
       "", ""},
      {"arguments of a script and of a program", "    entrypoint: [tini, --]\n    command: sh /start.sh ${PORT}\n", "",
       ""},
      {"an argument after CMD", "    healthcheck: {test: [CMD, curl, \"http://localhost:${PORT}/\"]}\n", "",
       dollarRefused(healthcheck + "[2]")},
  };
  // KIND is the only variable. A health check list's first item is interpolated with these values,
  // so "${KIND}" reads as CMD-SHELL for the pinned check. The unpinned check instead refuses that
  // unresolved first item.
  const EnvValues variables = {{"KIND", "CMD-SHELL"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ASSERT_TRUE ends this row when the body does not parse, printing the parse error rather than
    // checking a missing tree.
    auto tree = ReadComposeBody("services:\n  web:\n    image: nginx\n" + row.lines);
    ASSERT_TRUE(tree) << tree.error().message();
    // Both checks run on the same parsed tree, each under its own trace, so a mismatch names the
    // row and the check.
    for (bool pinned : {true, false}) {
      SCOPED_TRACE(pinned ? "pinned" : "unpinned");
      auto got = pinned ? CheckPinnedComposeTree(*tree, variables) : CheckComposeTree(*tree, variables);
      // The pinned check, and a row marked "same", expect the pinned message. Otherwise the row's
      // unpinned message applies, such as dollarRefused for a health check written as one text.
      const std::string& want = pinned || row.unpinned == "same" ? row.pinned : row.unpinned;
      // A success is compared as the text "accepted", so acceptance and refusal messages compare
      // on one footing and a mismatch prints the actual message.
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), want.empty() ? "accepted" : want);
    }
  }
}

}  // namespace
}  // namespace tessal::compose
