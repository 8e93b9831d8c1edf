#pragma once
// Where a service's texts are code, or choose what runs. They are found by
// the programs that run them, never read for quoting: no quoting keeps a
// value plain data in a line that a shell reads (each shell reads
// backquotes, "${...}", here-documents, arithmetic and its builtins' words
// its own way), so a value has no place there at all. Found are:
//   - a health check's test written as one text, and the item after
//     "CMD-SHELL": the line the container's shell runs;
//   - in what the engine runs (the entrypoint and the command joined as the
//     engine joins them, else the command; a "CMD" health check's items; a
//     text split as docker-py splits it), its first word, the program, and,
//     by the last part of a word's path wherever the word stands:
//       - a shell (sh, bash, dash, ash, ksh, mksh, zsh, ...): its options and
//         the line it runs after "-c" or an option cluster holding "c", else
//         the script it runs;
//       - an interpreter (python, perl, ruby, node, php, lua) and awk: its
//         options, the code it runs ("-c", "-e", "-E", "-r", "--eval", "-p",
//         ..., awk's program) and the script it runs;
//       - a wrapper (env and its "-S", exec, command, nice, nohup, timeout N,
//         stdbuf, setsid, chroot DIR, xargs, busybox, sudo, doas, su-exec and
//         gosu USER, su and runuser, tini, dumb-init, flock F): its options
//         and the program it runs, which is a first word again;
//     except a shell's "$0", the word after its line, which names it only.
// Where the options cannot be read for sure (an option not known here, a
// word whose text is not known yet, one that could be an option), every word
// after the program counts as its code. Over-strict is safe; a value in code
// is not.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"

namespace tessal::compose {

// In the order in which one holds over another for a word.
enum class CodeKind {
  program,          // chooses the program: a first word, the program a wrapper runs, a wrapper's options
  options,          // chooses what a shell or an interpreter runs: its options, its script
  interpreterCode,  // code an interpreter runs
  shellLine,        // a line a shell runs
};

struct CodeWord {
  std::string place;   // "services.web.command[2]"
  std::string text;    // the word as docker-py splits a text, or the whole of a health check's shell line
  CodeKind kind;
  std::string runner;  // the word of the program that runs it ("sh", "timeout"); empty for a first word or a health check's line
};

// The spans of a text ([start, end), in order, apart) whose content is not
// known yet: placeholders, variables compose fills in.
using UnknownSpans = std::function<std::vector<std::pair<size_t, size_t>>(std::string_view)>;

// The code words of a service at `place` that hold an unknown span, in the
// order they stand. `variables` are the env file's, from which compose reads
// the kind of a health check's test.
std::vector<CodeWord> FindCodeWords(const nlohmann::json& service, const std::string& place,
                                    const EnvValues& variables, const UnknownSpans& unknown);

// For a refusal of a value in `word`: where it stands and what to do, the
// value passed as `name` in the service's environment (`entry` the entry's
// value as written, `read` how the line reads it), e.g. "a line that sh runs
// as code — no quoting keeps a value plain data there: add NAME: \"...\" to
// the service's \"environment\" and read it in the line as \"$$NAME\", in
// double quotes, never inside single quotes".
std::string codeRefusal(const CodeWord& word, std::string_view name, std::string_view entry, std::string_view read);

}  // namespace tessal::compose
