/*
 * Tests that an env-file variable in a line a shell runs is refused under both the pinned and the
 * unpinned tree check, comparing each check's full message. Each row appends a compose snippet to
 * service "web" and gives the message each check should return. The two helpers build the two
 * message forms the checks give. The env file defines only KIND, which lets one row take a health
 * check's kind from a variable.
 */
#include "agent/internal/runtime/compose/shell_line_variables.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/runtime/compose/policy.h"

namespace tessal::compose {
namespace {

// Builds the refusal for a variable in a shell's line: `where` is the place in the tree, `form` is
// the variable as written (e.g. "${GREETING}" or "$URL"), and `name` is the bare name that the
// suggested "$$NAME" uses.
std::string refusedIn(const std::string& where, const std::string& form, const std::string& name) {
  return "compose body: " + where + ": compose would fill \"" + form +
         "\" in from the env file, whose values are the user's, before the shell reads the line, so the shell would "
         "run a value as code — pass the value through the service's \"environment\" and read it in the line as "
         "\"$$" +
         name + "\"";
}

// Builds the other refusal, the one rows expect from the unpinned check when it refuses any "$"
// that compose would fill in at `where`.
std::string interpolated(const std::string& where) {
  return "compose body: " + where + " holds a \"$\" that compose would fill in (write \"$$\" for a literal \"$\")";
}

// An env file's variable in a line that a shell runs is refused by its name
// in every template; where the closed table refuses a "$" anyway, it keeps
// its own refusal.
TEST(ComposeShellLineVariablesTest, AVariableInALineAShellRunsIsRefusedInEveryTemplate) {
  struct Row {
    const char* name;
    std::string lines;  // of service "web"
    std::string pinned;
    std::string unpinned;  // empty: accepted
  };
  // The place of the health check's test; a list item's place appends "[i]", as in healthcheck +
  // "[1]".
  const std::string healthcheck = "services.web.healthcheck.test";
  const Row rows[] = {
      {"a health check written as one text", "    healthcheck: {test: \"echo ${GREETING}\"}\n",
       refusedIn(healthcheck, "${GREETING}", "GREETING"), interpolated(healthcheck)},
      {"the line after CMD-SHELL", "    healthcheck: {test: [CMD-SHELL, \"curl -f $URL\"]}\n",
       refusedIn(healthcheck + "[1]", "$URL", "URL"), interpolated(healthcheck + "[1]")},
      {"CMD-SHELL from the env file", "    healthcheck: {test: [\"${KIND}\", \"echo ${X:-a}\"]}\n",
       refusedIn(healthcheck + "[1]", "${X", "X"),
       "compose body: " + healthcheck + " must begin with \"CMD\", \"CMD-SHELL\" or \"NONE\""},
      {"a shell's line in a command written as one text", "    command: sh -c \"echo ${GREETING}\"\n",
       refusedIn("services.web.command", "${GREETING}", "GREETING"), "same"},
      {"a shell's line in a command list", "    command: [/bin/bash, -o, pipefail, -ec, \"exec app --name=$NAME\"]\n",
       refusedIn("services.web.command[4]", "$NAME", "NAME"), "same"},
      {"a command that the entrypoint's shell runs", "    entrypoint: [sh, -c]\n    command: \"'echo ${X}' a\"\n",
       refusedIn("services.web.command", "${X}", "X"), "same"},
      {"a variable among the shell's options", "    command: \"sh ${OPTS} 'echo hi'\"\n",
       refusedIn("services.web.command", "${OPTS}", "OPTS"), "same"},
      {"a shell after env and busybox", "    entrypoint: [/usr/bin/env, A=1, busybox, sh, -c, \"echo ${X}\"]\n",
       refusedIn("services.web.entrypoint[5]", "${X}", "X"), "same"},
      {"a shell after the image's own entrypoint",
       "    entrypoint: [/docker-entrypoint.sh]\n    command: [sh, -c, \"echo $X\"]\n",
       refusedIn("services.web.command[2]", "$X", "X"), "same"},
      // The value reaches the line through the container's environment.
      {"the shell reads the variable itself",
       "    environment: {GREETING: \"${GREETING}\"}\n    command: [sh, -c, \"echo \\\"$$GREETING\\\" \\\"$$0\\\"\", "
       "\"$X\"]\n    healthcheck: {test: [CMD-SHELL, \"echo \\\"$$GREETING\\\"\"]}\n",
       "", ""},
      {"arguments of a script and of a program", "    entrypoint: [tini, --]\n    command: sh /start.sh ${PORT}\n", "",
       ""},
      {"an argument after CMD", "    healthcheck: {test: [CMD, curl, \"http://localhost:${PORT}/\"]}\n", "",
       interpolated(healthcheck + "[2]")},
  };
  // KIND is "CMD-SHELL", so under the pinned check the test beginning "${KIND}" is read as
  // CMD-SHELL, and its "${X" is refused. The unpinned check instead refuses the test's first item,
  // since it does not begin with a literal kind.
  const EnvValues variables = {{"KIND", "CMD-SHELL"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row shares a header that declares one nginx service. The tree must read before either
    // check runs.
    auto tree = ReadComposeBody("services:\n  web:\n    image: nginx\n" + row.lines);
    ASSERT_TRUE(tree) << tree.error().message();
    for (bool pinned : {true, false}) {
      SCOPED_TRACE(pinned ? "pinned" : "unpinned");
      // Both checks get the same tree and variables; only the check differs.
      auto got = pinned ? CheckPinnedComposeTree(*tree, variables) : CheckComposeTree(*tree, variables);
      // Picks the expectation: pinned always takes row.pinned, and unpinned takes it only when
      // row.unpinned is "same". For example, "an argument after CMD" expects acceptance when
      // pinned and interpolated(".../test[2]") when unpinned.
      const std::string& want = pinned || row.unpinned == "same" ? row.pinned : row.unpinned;
      // Comparing strings instead of a bool prints the whole message on failure. An empty
      // expectation stands for "accepted".
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), want.empty() ? "accepted" : want);
    }
  }
}

}  // namespace
}  // namespace tessal::compose
