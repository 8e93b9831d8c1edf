/*
 * Checks that a placeholder's value is refused wherever a shell, an interpreter or a wrapper would
 * read it as code or use it to pick a program, and accepted everywhere else. Each case renders a
 * one-service compose body through renderWeb, which turns ${P} into a configuration value or a
 * secret and pins or unpins the image. A case then either compares the exact refusal message built
 * from its row, or reads the value back out of the rendered tree with composeReadsBack. The last
 * test runs the environment route that refusals recommend through every shell found on this
 * machine, checking the output and that no file was created.
 */
#include "agent/internal/runtime/compose/code_words.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/render.h"
#include "tests/support/program_runner.h"

namespace tessal::compose {
namespace {

namespace tt = tessal::testsupport;

// Digest that spec.imageDigests gives the one image every rendered body uses, so renders whose
// template pins its images have a digest for nginx:1.
constexpr const char* kCodeDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Hands out the one value the test gives every key.
class OneSecret final : public container::SecretProvider {
 public:
  explicit OneSecret(std::string value) : value_(std::move(value)) {}
  // Returns the same value whatever it is asked for, so a secret placeholder carries exactly the
  // value the row is testing, just as a configuration value would.
  Result<std::string> EnsureTemplateSecret(std::stop_token, std::string_view, std::string_view, std::string_view,
                                           int64_t) override {
    return value_;
  }
  // There is nothing to drop, because this provider keeps no state per template.
  Status DropTemplateSecrets(std::stop_token, std::string_view) override { return {}; }

 private:
  std::string value_;
};

// The service "web" with `lines`, its placeholder ${P} a configuration value
// or a secret holding `value`, rendered for a template that pins its images
// or one that may use unpinned ones.
Result<Rendered> renderWeb(std::string lines, bool secret, bool pinned, const std::string& value,
                        const EnvValues& variables = {}) {
  // Replaces every ${P}, and the search resumes at the start of the replacement. That works
  // because neither replacement contains ${P}. Example: "echo ${P}" becomes "echo ${cfg.v}"
  // without a secret, or "echo ${secret.v}" with one.
  for (size_t at = lines.find("${P}"); at != std::string::npos; at = lines.find("${P}", at)) {
    lines.replace(at, 4, secret ? "${secret.v}" : "${cfg.v}");
  }
  Spec spec;
  // Every body begins with the same service and image, so a row only supplies the lines under web,
  // indented by four spaces.
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n" + lines;
  spec.imageDigests = {{"nginx:1", kCodeDigest}};
  // pinned=false lets the render accept unpinned images. The tests run each case both ways, so a
  // result does not hinge on the pinning mode.
  spec.allowUnpinnedImages = !pinned;
  // A secret row declares key v in the schema and gets its value from OneSecret. A configuration
  // row sets v directly in spec.config.
  if (secret) {
    spec.secretsSchema = {{.key = "v"}};
  } else {
    spec.config = {{"v", value}};
  }
  // renderBody receives only the address of secrets, so the provider must stay alive through the
  // call. It lives to the end of this function.
  OneSecret secrets(value);
  return renderBody({}, spec, "i1", &secrets, variables);
}

// What compose makes of a string of its file where it fills in variables.
std::string composeReadsBack(std::string text) {
  // Collapses each "$$" to a single "$" by erasing one character of the pair and resuming one past
  // it. Example: "$$$$V" becomes "$$V", one "$" per pair, rather than "$V".
  for (size_t at = text.find("$$"); at != std::string::npos; at = text.find("$$", at + 1)) text.erase(at, 1);
  return text;
}

// A value in code, or where it would choose what runs, is refused by its key
// whatever the value, in every template, wherever the shell, interpreter or
// wrapper stands; the refusal names the route through the environment.
TEST(ComposeCodeWordsTest, AValueInCodeIsRefusedByItsKey) {
  // Chooses which of the three message shapes `refusal` builds for a row.
  enum Kind { line, code, program };
  struct Row {
    const char* lines;  // of service "web", ${P} the placeholder
    const char* place;  // after "services.web."
    Kind kind;
    const char* runner = "";  // the program that runs it: "" for a health check's shell or the first word
  };
  // runner is the program's name without its directory: the /bin/bash row expects "bash". Behind
  // nested wrappers it is the one directly before the value, so "gosu nobody timeout 5 ${P}"
  // expects "timeout".
  const Row rows[] = {
      // The commonest way to pass a setting, and where else a shell's line stands.
      {"    command: [\"sh\", \"-c\", \"exec app --name ${P}\"]\n", "command[2]", line, "sh"},
      {"    healthcheck: {test: [CMD, sh, -c, \"echo ${P}\"]}\n", "healthcheck.test[3]", line, "sh"},
      {"    entrypoint: [\"/bin/sh\", \"-c\"]\n    command: [\"echo ${P}\"]\n", "command[0]", line, "sh"},
      {"    command: \"timeout 10 sh -c 'echo ${P}'\"\n", "command", line, "sh"},
      {"    command: sh -ec \"echo ${P}\"\n", "command", line, "sh"},
      {"    command: [/bin/bash, -o, pipefail, -xc, \"echo ${P}\", bash]\n", "command[4]", line, "bash"},
      {"    command: [bash, --rcfile, /etc/rc, -c, \"echo ${P}\"]\n", "command[4]", line, "bash"},
      {"    command: [busybox, sh, -c, \"echo ${P}\"]\n", "command[3]", line, "sh"},
      // Behind any wrapper.
      {"    command: [gosu, nobody, sh, -c, \"echo ${P}\"]\n", "command[4]", line, "sh"},
      {"    entrypoint: [tini, --]\n    command: [sh, -c, \"echo ${P}\"]\n", "command[2]", line, "sh"},
      {"    command: [su-exec, app, dash, -c, \"${P}\"]\n", "command[4]", line, "dash"},
      {"    command: [env, -i, PATH=/bin, sh, -c, \"${P}\"]\n", "command[5]", line, "sh"},
      {"    command: [nice, -n, \"5\", zsh, -c, \"${P}\"]\n", "command[5]", line, "zsh"},
      {"    command: [dumb-init, --single-child, mksh, -c, \"${P}\"]\n", "command[4]", line, "mksh"},
      {"    command: [my-launcher, --as, app, ash, -c, \"${P}\"]\n", "command[5]", line, "ash"},
      {"    command: [flock, /run/lock, -c, \"${P}\"]\n", "command[3]", line, "flock"},
      // A health check's shell line, whatever builtin reads the value.
      {"    healthcheck: {test: \"printf -v '${P}' x\"}\n", "healthcheck.test", line},
      {"    healthcheck: {test: [CMD-SHELL, \"read x <<EOF\\n${P}\\nEOF\"]}\n", "healthcheck.test[1]", line},
      {"    healthcheck: {test: \"unset ${P}; declare ${P}; local ${P}; test -v ${P}; let ${P}\"}\n",
       "healthcheck.test", line},
      {"    healthcheck: {test: \"eval ${P}\"}\n", "healthcheck.test", line},
      {"    healthcheck: {test: \"trap ${P} EXIT\"}\n", "healthcheck.test", line},
      {"    healthcheck: {test: [CMD-SHELL, \"echo ${P} | sh\"]}\n", "healthcheck.test[1]", line},
      {"    healthcheck: {test: \"sh -c 'echo ${P}'\"}\n", "healthcheck.test", line},
      {"    healthcheck: {test: \"exec ${P}\"}\n", "healthcheck.test", line},
      {"    healthcheck: {test: \"x=$$(( ${P} ))\"}\n", "healthcheck.test", line},
      // A value never chooses the program.
      {"    command: [\"${P}\", x]\n", "command[0]", program},
      {"    entrypoint: \"/opt/${P}/run --serve\"\n", "entrypoint", program},
      {"    healthcheck: {test: [CMD, \"${P}\"]}\n", "healthcheck.test[1]", program},
      {"    command: [exec, \"${P}\"]\n", "command[1]", program, "exec"},
      {"    command: [env, \"${P}\"]\n", "command[1]", program, "env"},
      {"    command: [env, A=1, \"${P}\"]\n", "command[2]", program, "env"},
      {"    command: [env, -S, \"${P}\"]\n", "command[2]", program, "env"},
      {"    command: [command, \"${P}\"]\n", "command[1]", program, "command"},
      {"    command: [builtin, \"${P}\"]\n", "command[1]", program, "builtin"},
      {"    command: [nice, \"${P}\"]\n", "command[1]", program, "nice"},
      {"    command: [nohup, \"${P}\"]\n", "command[1]", program, "nohup"},
      {"    command: [timeout, \"5\", \"${P}\"]\n", "command[2]", program, "timeout"},
      {"    command: [timeout, -s, KILL, \"5\", \"${P}\"]\n", "command[4]", program, "timeout"},
      {"    command: [stdbuf, -oL, \"${P}\"]\n", "command[2]", program, "stdbuf"},
      {"    command: [setsid, -w, \"${P}\"]\n", "command[2]", program, "setsid"},
      {"    command: [chroot, /srv, \"${P}\"]\n", "command[2]", program, "chroot"},
      {"    command: [xargs, -n, \"1\", \"${P}\"]\n", "command[3]", program, "xargs"},
      {"    command: [busybox, \"${P}\"]\n", "command[1]", program, "busybox"},
      {"    command: [sudo, -u, app, \"${P}\"]\n", "command[3]", program, "sudo"},
      {"    command: [doas, \"${P}\"]\n", "command[1]", program, "doas"},
      {"    command: [gosu, app, \"${P}\"]\n", "command[2]", program, "gosu"},
      {"    command: [runuser, -u, app, --, \"${P}\"]\n", "command[4]", program, "runuser"},
      {"    entrypoint: [tini, -s, --]\n    command: [\"${P}\"]\n", "command[0]", program, "tini"},
      {"    command: [dumb-init, \"${P}\"]\n", "command[1]", program, "dumb-init"},
      {"    command: [flock, /run/lock, \"${P}\"]\n", "command[2]", program, "flock"},
      {"    command: [gosu, nobody, timeout, \"5\", \"${P}\"]\n", "command[4]", program, "timeout"},
      // Where a shell's options cannot be read for sure, every later word is its code.
      {"    command: [sh, \"${P}\", \"echo hi\"]\n", "command[1]", program, "sh"},
      {"    command: [sh, -Q, \"echo hi\", \"${P}\"]\n", "command[3]", line, "sh"},
      {"    command: [sh, \"${P}\"]\n", "command[1]", program, "sh"},
      {"    command: [sh, -c, \"exec \\\"$$@\\\"\", sh, python3, -c, \"${P}\"]\n", "command[6]", code, "python3"},
      // After perl's code a value could be another "-e".
      {"    command: [perl, -e, \"print @ARGV\", \"${P}\"]\n", "command[3]", program, "perl"},
      // Interpreters' code.
      {"    command: [python3, -c, \"print('${P}')\"]\n", "command[2]", code, "python3"},
      {"    command: [python3.11, -Bc, \"print('${P}')\"]\n", "command[2]", code, "python3.11"},
      {"    command: [perl, -lne, \"print '${P}'\"]\n", "command[2]", code, "perl"},
      {"    command: [perl, -E, \"say '${P}'\"]\n", "command[2]", code, "perl"},
      {"    command: [ruby, -e, \"puts '${P}'\"]\n", "command[2]", code, "ruby"},
      {"    command: [node, -e, \"console.log('${P}')\"]\n", "command[2]", code, "node"},
      {"    command: [node, --eval, \"console.log('${P}')\"]\n", "command[2]", code, "node"},
      {"    command: [node, -p, \"'${P}'\"]\n", "command[2]", code, "node"},
      {"    command: [php, -r, \"echo '${P}';\"]\n", "command[2]", code, "php"},
      {"    command: [lua, -e, \"print('${P}')\"]\n", "command[2]", code, "lua"},
      {"    command: [awk, -F, \":\", \"{print \\\"${P}\\\"}\", /etc/passwd]\n", "command[3]", code, "awk"},
      {"    command: [gawk, -e, \"BEGIN {print \\\"${P}\\\"}\"]\n", "command[2]", code, "gawk"},
      {"    command: [python3, \"${P}\"]\n", "command[1]", program, "python3"},
      {"    command: [perl, \"-Mstrict;${P}\", -e1]\n", "command[1]", program, "perl"},
  };
  // Builds the exact message each row must produce. The key and the environment name follow the
  // placeholder's kind: cfg.v gives CFG_V, and secret.v gives SECRET_V.
  auto refusal = [](const Row& row, bool secret) {
    const std::string key = secret ? "secret.v" : "cfg.v";
    const std::string name = secret ? "SECRET_V" : "CFG_V";
    // In fmt, "${{{}}}" prints literal braces around the key, giving "${cfg.v}". A "$$" in a
    // format string is not special to fmt and stays as written.
    const std::string passed = fmt::format("add {}: \"${{{}}}\" to the service's \"environment\" and read it", name, key);
    std::string want;
    switch (row.kind) {
      case line:
        want = fmt::format("{} as code — no quoting keeps a value plain data there: {} in the line as \"$${}\", in "
                           "double quotes, never inside single quotes",
                           *row.runner ? fmt::format("a line that {} runs", row.runner)
                                       : "a health check's shell line, which the container's shell runs",
                           passed, name);
        break;
      case code: want = fmt::format("code that {} runs — {} from the environment in the code", row.runner, passed); break;
      case program:
        // An empty runner means the value would be the first word, as in [${P}, x]. The message
        // then names "the program that runs".
        want = fmt::format("{}, which a value would choose — name it in the template",
                           *row.runner ? fmt::format("what {} runs", row.runner) : "the program that runs");
        break;
    }
    // For the first row without a secret this gives "cfg.v: its placeholder stands in
    // services.web.command[2], a line that sh runs as code — no quoting keeps a value plain data
    // there: add CFG_V: ..." and so on.
    return fmt::format("{}: its placeholder stands in services.web.{}, {}", key, row.place, want);
  };
  for (const auto& row : rows) {
    for (const bool secret : {false, true}) {
      for (const bool pinned : {true, false}) {
        SCOPED_TRACE(fmt::format("{}{}{}", row.lines, secret ? " secret" : "", pinned ? " pinned" : ""));
        // A value that would run a command if a shell read it. Every row must be refused no matter
        // what the value is.
        auto got = renderWeb(row.lines, secret, pinned, "$(touch RAN)");
        // The stream operand is evaluated only when the assertion fails, that is, after an
        // unexpected success. It then prints the rendered tree to show where the value landed.
        ASSERT_FALSE(got) << got->tree.dump();
        EXPECT_EQ(got.error().message(), refusal(row, secret));
      }
    }
  }
  // The kind of the health check comes from the env file.
  const Row fromEnvFile{"    healthcheck: {test: [\"${K}\", \"echo ${P}\"]}\n", "healthcheck.test[1]", line};
  // K is set only in the env file, so the refusal depends on the kind read from there. The
  // harmless value "x" is still refused as a health check's shell line.
  auto got = renderWeb(fromEnvFile.lines, false, true, "x", {{"K", "CMD-SHELL"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), refusal(fromEnvFile, false));
}

// Everywhere else a value stays the data it is: an argument of a program
// that is no shell, what a shell's or an interpreter's code gets as its
// arguments, an environment value.
TEST(ComposeCodeWordsTest, ValuesStayDataOutsideCode) {
  struct Row {
    const char* lines;
    // If `at` is empty, the row only checks that rendering succeeds. `before` is text that
    // precedes the value in the same string, as in "A=${P}".
    const char* at;  // a JSON pointer below the service, where the value stands after `before`
    const char* before = "";
  };
  const Row rows[] = {
      {"    command: [app, --name, \"${P}\"]\n", "/command/2"},
      {"    command: \"app --name ${P}\"\n", ""},
      {"    command: [sh, -c, \"echo \\\"$$1\\\"\", sh, \"${P}\"]\n", "/command/4"},
      {"    command: [sh, /start.sh, \"${P}\"]\n", "/command/2"},
      {"    command: [bash, --posix, -o, pipefail, /start.sh, \"${P}\"]\n", "/command/5"},
      {"    entrypoint: [tini, --]\n    command: [app, \"${P}\"]\n", "/command/1"},
      {"    command: [gosu, app, app, --x, \"${P}\"]\n", "/command/4"},
      {"    command: [timeout, \"10\", app, \"${P}\"]\n", "/command/3"},
      {"    command: [env, \"A=${P}\", app]\n", "/command/1", "A="},
      {"    command: [python3, -u, app.py, --port, \"${P}\"]\n", "/command/4"},
      {"    command: [python3, -m, http.server, \"${P}\"]\n", "/command/3"},
      {"    command: [python3, -c, \"import sys; print(sys.argv[1])\", \"${P}\"]\n", "/command/3"},
      {"    command: [perl, -e, \"print @ARGV\", --, \"${P}\"]\n", "/command/4"},
      {"    command: [node, server.js, \"${P}\"]\n", "/command/2"},
      {"    command: [awk, \"{print}\", \"${P}\"]\n", "/command/2"},
      {"    healthcheck: {test: [CMD, curl, -f, \"http://localhost/${P}\"]}\n", ""},
      {"    healthcheck: {test: [CMD-SHELL, \"echo \\\"$$0\\\"\", \"${P}\"]}\n", "/healthcheck/test/2"},
      {"    environment: {V: \"${P}\"}\n    command: [sh, -c, \"echo \\\"$$V\\\"\"]\n", "/environment/V"},
  };
  // Holds a command substitution, both quote characters and a space, so any splitting or altered
  // quoting would show up in the comparison.
  const std::string value = "$(touch RAN) 'a\"b";
  for (const auto& row : rows) {
    for (const bool pinned : {true, false}) {
      SCOPED_TRACE(fmt::format("{}{}", row.lines, pinned ? " pinned" : ""));
      auto got = renderWeb(row.lines, false, pinned, value);
      ASSERT_TRUE(got) << got.error().message();
      // value() with the default "-" turns a missing pointer into a failed comparison rather than
      // an exception.
      if (*row.at) {
        // The comparison is made after the "$$" collapse that compose applies, so a "$" the render
        // escaped counts as the same character.
        EXPECT_EQ(composeReadsBack(got->tree["services"]["web"].value(nlohmann::json::json_pointer(row.at), "-")),
                  row.before + value);
      }
    }
  }
}

// The shells a container runs a health check with, those this machine has.
std::vector<std::vector<std::string>> healthCheckShells() {
  std::vector<std::vector<std::string>> found;
  // bash --posix is /bin/sh in some images.
  for (const auto& shell : std::vector<std::vector<std::string>>{
           {"/usr/bin/dash"}, {"/usr/bin/bash"}, {"/usr/bin/bash", "--posix"}, {"/usr/bin/busybox", "sh"}}) {
    // Each entry is the argv placed before -c. Busybox needs "sh" as its first argument to act as
    // a shell.
    if (std::filesystem::exists(shell[0])) found.push_back(shell);
  }
  return found;
}

// The route the refusals name: the value in the service's environment, the
// line reading "$$V". Each shell gets the value exact and runs none of it.
TEST(ComposeCodeWordsTest, EveryShellReadsAValueFromTheEnvironmentAsPlainData) {
  const auto available = healthCheckShells();
  // All four shells are required. With fewer, the test skips instead of passing on a subset.
  if (available.size() < 4) GTEST_SKIP() << "dash, bash and busybox are not all here";
  // Each value targets one way a line could misread it: substitutions, separators, either quote, a
  // backslash, glob and tilde, a comment sign, the empty string, a leading dash, and a newline
  // before a substitution.
  const std::vector<std::string> values = {
      "$(touch RAN)", "`touch RAN`", "; touch RAN", "x; touch ./RAN", "a'b", "a\"b", "\\", "a\n$(touch RAN)", "*",
      "~", "#x", "", " lead  two", "${HOME}", "$1", "-n", "it's $x", ")", "a[$(touch RAN)]", "$((1+1))", "$'\\x41'"};
  // Each line reads $$V in a different way: directly, through an assignment, with a default,
  // inside case, and through set --. After compose's collapse, each "$$" is a single "$".
  const char* lines[] = {
      "printf '<%s>' \"$$V\"",
      "x=$$V; printf '<%s>' \"$$x\"",
      "printf '<%s>' \"$${V-unset}\"",
      "case $$V in *) printf '<%s>' \"$$V\";; esac",
      "set -- \"$$V\"; printf '<%s>' \"$$1\"",
  };
  tt::TempDir scratch;
  for (const char* line : lines) {
    for (const auto& value : values) {
      SCOPED_TRACE(fmt::format("{} with {}", line, nlohmann::json(value).dump()));
      // json(line).dump() writes the line as a JSON string, which YAML flow syntax reads as a
      // double-quoted scalar.
      const std::string body = fmt::format(
          "    environment: {{V: \"${{P}}\"}}\n    healthcheck: {{test: [CMD-SHELL, {}]}}\n", nlohmann::json(line).dump());
      auto got = renderWeb(body, false, true, value);
      ASSERT_TRUE(got) << got.error().message();
      const auto& web = got->tree["services"]["web"];
      const std::string env = composeReadsBack(web["environment"]["V"]);
      const std::string shellLine = composeReadsBack(web["healthcheck"]["test"][1]);
      // The environment entry itself must come back as the exact value before any shell runs.
      ASSERT_EQ(env, value);
      for (const auto& shell : available) {
        SCOPED_TRACE(fmt::format("{} {}", shell[0], shell.size() > 1 ? shell[1] : ""));
        std::vector<std::string> argv = shell;
        // $0 is the scratch directory, so cd "$0" makes relative paths such as ./RAN land there.
        // exit 9 stops the line if the cd fails.
        argv.insert(argv.end(), {"-c", "cd \"$0\" || exit 9\n" + shellLine, scratch.path().string()});
        // V carries the rendered environment entry after the "$$" collapse.
        auto run = tt::runProgram(argv, scratch.path(), {{"V", env}});
        EXPECT_EQ(run.status, 0) << run.err;
        // The output must be the value between angle brackets. For the empty value that is "<>",
        // which with ${V-unset} also shows that V arrives set rather than absent.
        EXPECT_EQ(run.out, "<" + value + ">");
        // The scratch directory is shared by every run, so a RAN file there means some shell ran
        // part of a value.
        EXPECT_FALSE(std::filesystem::exists(scratch.path() / "RAN"));
      }
    }
  }
}

}  // namespace
}  // namespace tessal::compose
