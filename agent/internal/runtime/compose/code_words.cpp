#include "agent/internal/runtime/compose/code_words.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/command_split.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Past this many option words a program's options count as unread, which
// keeps the search linear in the words.
constexpr size_t kMaxOptions = 64;

// Letters that every POSIX shell here takes without a value.
constexpr std::string_view kShellFlags = "abCefhiklmnprstuvxBEHP";

// Programs whose options are read by a table, each letter not among `flags`
// taken to have a value (the rest of its word, else the next word): a value
// the program does not take only moves its script or program further on.
struct Options {
  std::string_view flags;      // letters without a value
  std::string_view code;       // letters whose value is code
  std::string_view replace;    // letters after which no script comes: the first operand is data
  std::string_view last;       // letters after whose value the program's own arguments follow
  std::string_view longFlags;  // " name ..." long options without a value
  std::string_view longCode;   // " name ..." long options whose value is code in place of a script
};

struct Interpreter {
  std::string_view names;  // " name ...", each also with a version after it: "python3.11"
  Options options;
  bool programIsCode = false;  // the first operand is the program's text (awk), not a script's path
};

constexpr Interpreter kInterpreters[] = {
    {" python pypy ", {"bBdEhiIOPqsSuvVx", "c", "cm", "cm", "", ""}},
    {" perl ", {"acnlpsStTuUvwWXh", "eE", "eE", "", "", ""}},
    {" ruby ", {"acdhlnpsSvwyU", "e", "e", "", "", ""}},
    {" node nodejs ",
     {"chiv", "ep", "ep", "", " inspect inspect-brk no-warnings enable-source-maps trace-warnings ", " eval print "}},
    {" php ", {"aCehHilmnqsvw", "rBRE", "rBREF", "", "", " run "}},
    {" lua luajit ", {"iEvW", "e", "", "", "", ""}},
    {" awk gawk mawk nawk ", {"", "e", "efE", "", "", " source "}, true},
};

struct Wrapper {
  std::string_view name;
  Options options;
  size_t operands = 0;        // words before the program: timeout's duration, chroot's folder, gosu's user, flock's file
  bool assignments = false;   // NAME=value words come before the program (env)
  bool permutes = false;      // options may stand anywhere up to "--" (su, runuser)
};

constexpr Wrapper kWrappers[] = {
    {"env", {"i0v", "", "", "", " ignore-environment null debug ", ""}, 0, true},
    {"exec", {"cl", "", "", "", "", ""}},
    {"command", {"pvV", "", "", "", "", ""}},
    {"builtin", {}},
    {"nice", {"0123456789", "", "", "", "", ""}},
    {"nohup", {}},
    {"timeout", {"v", "", "", "", " preserve-status foreground verbose ", ""}, 1},
    {"stdbuf", {}},
    {"setsid", {"cfw", "", "", "", " ctty fork wait ", ""}},
    {"chroot", {"", "", "", "", " skip-chdir ", ""}, 1},
    {"xargs", {"0prtx", "", "", "", " null interactive no-run-if-empty verbose exit open-tty ", ""}},
    {"busybox", {}},
    {"sudo", {"AbBEeHiKklnPSsv", "", "", "", "", ""}},
    {"doas", {"nsL", "", "", "", "", ""}},
    {"su-exec", {}, 1},
    {"gosu", {}, 1},
    {"su", {}, 0, false, true},
    {"runuser", {}, 0, false, true},
    {"tini", {"hsvwgl", "", "", "", "", ""}},
    {"dumb-init", {"cvVh", "", "", "", " single-child verbose version help ", ""}},
    {"flock", {"sexnouFhV", "", "", "", "", ""}, 1},
};

std::string_view lastPart(std::string_view word) { return word.substr(word.rfind('/') + 1); }

bool listed(std::string_view list, std::string_view name) {
  return !name.empty() && list.find(fmt::format(" {} ", name)) != std::string_view::npos;
}

bool has(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

// Whether word is one of `names`, or one with a version after it ("python3.11").
bool named(std::string_view word, std::string_view names) {
  const size_t end = word.find_last_not_of("0123456789.") + 1;
  return end > 0 && listed(names, word.substr(0, end));
}

// 0: no shell; 1: a POSIX shell; 2: bash; 3: a shell whose options are not read here.
int shellOf(std::string_view name) {
  if (name == "bash" || name == "rbash") return 2;
  for (std::string_view shell : {"sh", "dash", "ash", "hush", "ksh", "ksh93", "mksh", "pdksh", "posh", "yash", "zsh"}) {
    if (name == shell) return 1;
  }
  for (std::string_view shell : {"fish", "csh", "tcsh"}) {
    if (name == shell) return 3;
  }
  return 0;
}

struct Word {
  std::string text;
  std::string place;
  bool unknown = false;       // holds an unknown span
  bool startsUnknown = false;  // begins with one
  bool assignment = false;    // holds a "=" outside its unknown spans

  // Whether the program may read it as an option, or its options as ended.
  bool unread() const { return unknown && (startsUnknown || text.starts_with('-')); }
};

// Marks, in a list of words, the ones that are code or choose what runs.
class Finder {
 public:
  explicit Finder(std::vector<Word> words)
      : words_(std::move(words)), marks_(words_.size()), shellNames_(words_.size()) {
    allFrom_.fill(words_.size());
  }

  void find(std::vector<CodeWord>& found) {
    if (words_.empty()) return;
    mark(0, CodeKind::program, {});
    for (size_t at = 0; at < words_.size(); ++at) {
      if (words_[at].unknown || shellNames_[at]) continue;
      const std::string_view name = lastPart(words_[at].text);
      if (const int shell = shellOf(name)) {
        readShell(at, shell);
      } else if (const auto* wrapper = std::ranges::find(kWrappers, name, &Wrapper::name); wrapper != std::end(kWrappers)) {
        readWrapper(at, *wrapper);
      } else {
        for (const Interpreter& interpreter : kInterpreters) {
          if (named(name, interpreter.names)) {
            readInterpreter(at, interpreter);
            break;
          }
        }
      }
    }
    for (size_t at = 0; at < words_.size(); ++at) {
      if (!words_[at].unknown || !marks_[at]) continue;
      found.push_back({words_[at].place, words_[at].text, marks_[at]->kind, std::string(marks_[at]->runner)});
    }
  }

 private:
  struct Mark {
    CodeKind kind;
    std::string_view runner;
  };

  // A word's mark of the kind that holds over the others.
  void mark(size_t at, CodeKind kind, std::string_view runner) {
    if (at < words_.size() && (!marks_[at] || marks_[at]->kind < kind)) marks_[at] = Mark{kind, runner};
  }

  // Options that cannot be read for sure from `at` on: that word may choose
  // what runs (`first`), every later one may be code.
  void unread(size_t at, CodeKind kind, std::string_view runner, CodeKind first) {
    mark(at, first, runner);
    const auto rank = static_cast<size_t>(kind);
    for (size_t i = at + 1; i < allFrom_[rank]; ++i) mark(i, kind, runner);
    for (size_t lower = 0; lower <= rank; ++lower) allFrom_[lower] = std::min(allFrom_[lower], at + 1);
  }

  void readShell(size_t at, int shell) {
    const std::string_view runner = lastPart(words_[at].text);
    bool line = false;
    size_t i = at + 1;
    for (size_t n = 0;; ++i, ++n) {
      if (i >= words_.size()) return;  // it reads its standard input
      if (n == kMaxOptions || words_[i].unread()) {
        return unread(i, CodeKind::shellLine, runner, line ? CodeKind::shellLine : CodeKind::options);
      }
      const std::string_view word = words_[i].text;
      if (word == "--" || word == "-") {
        ++i;
        break;
      }
      if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
      if (word[1] == '-') {
        // bash's long options; its "--rcfile F" reads F as code.
        if (shell == 2 && listed(" rcfile init-file ", word.substr(2))) {
          mark(++i, CodeKind::options, runner);
          continue;
        }
        if (shell == 2 && listed(" posix norc noprofile login noediting restricted verbose debugger ", word.substr(2))) {
          continue;
        }
        return unread(i, CodeKind::shellLine, runner, CodeKind::options);
      }
      size_t values = 0;  // "-o NAME", bash's "-O NAME"
      for (char c : word.substr(1)) {
        if (c == 'c') {
          line = true;
        } else if (shell <= 2 && (c == 'o' || (shell == 2 && c == 'O'))) {
          ++values;
        } else if (shell > 2 || !has(kShellFlags, c)) {
          return unread(i, CodeKind::shellLine, runner, CodeKind::options);
        }
      }
      for (; values > 0; --values) mark(++i, CodeKind::options, runner);
    }
    mark(i, line ? CodeKind::shellLine : CodeKind::options, runner);
    // The word after the line only names the shell ("$0"), which runs nothing.
    if (line && i + 1 < words_.size()) shellNames_[i + 1] = true;
  }

  struct Operand {
    size_t at;
    bool replaced;  // a code option gave the code: the operand is data
  };

  // Reads the options after the program at `at`, which choose `kind` of
  // what runs; nothing when they cannot be read for sure (marked so).
  std::optional<Operand> readOptions(size_t at, const Options& options, CodeKind kind, CodeKind codeKind) {
    const std::string_view runner = lastPart(words_[at].text);
    Operand operand{words_.size(), false};
    size_t i = at + 1;
    for (size_t n = 0; i < words_.size(); ++i, ++n) {
      if (n == kMaxOptions || words_[i].unread()) {
        unread(i, codeKind, runner, kind);
        return std::nullopt;
      }
      const std::string_view word = words_[i].text;
      if (word == "--") return Operand{i + 1, operand.replaced};
      if (word.size() < 2 || word[0] != '-') return Operand{i, operand.replaced};
      if (word[1] == '-') {
        const size_t equals = word.find('=');
        const std::string_view name = word.substr(2, equals == std::string_view::npos ? equals : equals - 2);
        const bool code = listed(options.longCode, name);
        operand.replaced = operand.replaced || code;
        if (equals == std::string_view::npos && !listed(options.longFlags, name)) {
          mark(++i, code ? codeKind : kind, runner);
        }
        continue;
      }
      for (size_t k = 1; k < word.size(); ++k) {
        const char c = word[k];
        if (has(options.flags, c)) continue;
        operand.replaced = operand.replaced || has(options.replace, c);
        if (k + 1 == word.size()) mark(++i, has(options.code, c) ? codeKind : kind, runner);
        if (has(options.last, c)) return Operand{i + 1, true};
        break;
      }
    }
    return operand;
  }

  void readInterpreter(size_t at, const Interpreter& interpreter) {
    auto operand = readOptions(at, interpreter.options, CodeKind::options, CodeKind::interpreterCode);
    if (!operand || operand->replaced) return;
    mark(operand->at, interpreter.programIsCode ? CodeKind::interpreterCode : CodeKind::options,
         lastPart(words_[at].text));
  }

  void readWrapper(size_t at, const Wrapper& wrapper) {
    const std::string_view runner = lastPart(words_[at].text);
    if (wrapper.permutes) {
      // Its program follows a "--"; without one, every word may be an option or the line of a shell.
      for (size_t i = at + 1; i < words_.size() && i <= at + kMaxOptions; ++i) {
        if (words_[i].text == "--" && !words_[i].unknown) {
          for (size_t before = at + 1; before <= i + 1; ++before) mark(before, CodeKind::program, runner);
          return;
        }
      }
      if (at + 1 < words_.size()) unread(at + 1, CodeKind::shellLine, runner, CodeKind::program);
      return;
    }
    auto operand = readOptions(at, wrapper.options, CodeKind::program, CodeKind::program);
    if (!operand) return;
    size_t program = operand->at;
    while (wrapper.assignments && program < words_.size() && words_[program].assignment) ++program;
    for (size_t n = 0; n < wrapper.operands; ++n) mark(program++, CodeKind::program, runner);
    mark(program, CodeKind::program, runner);
    // flock F -c LINE, and "su"'s like of it.
    if (program < words_.size() && (words_[program].text == "-c" || words_[program].text == "--command")) {
      mark(program + 1, CodeKind::shellLine, runner);
    }
  }

  std::vector<Word> words_;
  std::vector<std::optional<Mark>> marks_;
  std::vector<bool> shellNames_;  // a shell's "$0", no program however it reads
  std::array<size_t, 4> allFrom_;  // by kind: every word from here on holds a mark of it or above
};

// A list's item: a word of its own.
Word itemWord(const json& item, std::string place, const UnknownSpans& unknown) {
  std::string text = item.is_string() ? item.get<std::string>() : item.dump();
  const auto spans = unknown(text);
  std::string known;
  size_t pos = 0;
  for (const auto& [start, end] : spans) {
    known.append(text, pos, start - pos);
    pos = end;
  }
  known.append(text, std::min(pos, text.size()));
  return {std::move(text), std::move(place), !spans.empty(), !spans.empty() && spans.front().first == 0,
          known.find('=') != std::string::npos};
}

void wordsOf(std::vector<Word>& words, const std::string& place, const json& value, const UnknownSpans& unknown) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (auto& split : splitCommand(text, unknown(text))) {
      words.push_back({std::move(split.text), place, split.holdsKept, split.startsKept,
                       split.known.find('=') != std::string::npos});
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) words.push_back(itemWord(value[i], itemPlace(place, i), unknown));
  }
}

}  // namespace

std::vector<CodeWord> FindCodeWords(const json& service, const std::string& place, const EnvValues& variables,
                                    const UnknownSpans& unknown) {
  std::vector<CodeWord> found;
  // The engine joins the entrypoint and the command; without an entrypoint
  // the image's own runs the command, which mostly runs it in turn.
  std::vector<Word> words;
  if (const json* entrypoint = manifest::member(service, "entrypoint")) {
    wordsOf(words, memberPlace(place, "entrypoint"), *entrypoint, unknown);
  }
  if (const json* command = manifest::member(service, "command")) {
    wordsOf(words, memberPlace(place, "command"), *command, unknown);
  }
  Finder(std::move(words)).find(found);

  const json* healthcheck = manifest::member(service, "healthcheck");
  const json* test = healthcheck != nullptr ? manifest::member(*healthcheck, "test") : nullptr;
  if (test == nullptr) return found;
  const std::string at = memberPlace(memberPlace(place, "healthcheck"), "test");
  auto line = [&](std::string where, const std::string& text) {
    if (!unknown(text).empty()) found.push_back({std::move(where), text, CodeKind::shellLine, {}});
  };
  if (test->is_string()) {
    line(at, test->get_ref<const std::string&>());
  } else if (test->is_array() && !test->empty() && (*test)[0].is_string()) {
    const std::string kind = composeInterpolated((*test)[0].get_ref<const std::string&>(), variables);
    if (kind == "CMD-SHELL" && test->size() > 1 && (*test)[1].is_string()) {
      line(itemPlace(at, 1), (*test)[1].get_ref<const std::string&>());
    } else if (kind == "CMD") {
      std::vector<Word> items;
      for (size_t i = 1; i < test->size(); ++i) items.push_back(itemWord((*test)[i], itemPlace(at, i), unknown));
      Finder(std::move(items)).find(found);
    }
  }
  return found;
}

std::string codeRefusal(const CodeWord& word, std::string_view name, std::string_view entry, std::string_view read) {
  const std::string passed = fmt::format("add {}: \"{}\" to the service's \"environment\" and read it", name, entry);
  switch (word.kind) {
    case CodeKind::shellLine:
      return fmt::format("{} as code — no quoting keeps a value plain data there: {} in the line as \"{}\", in double "
                         "quotes, never inside single quotes",
                         word.runner.empty() ? "a health check's shell line, which the container's shell runs"
                                             : fmt::format("a line that {} runs", word.runner),
                         passed, read);
    case CodeKind::interpreterCode:
      return fmt::format("code that {} runs — {} from the environment in the code", word.runner, passed);
    case CodeKind::options:
    case CodeKind::program: break;
  }
  return fmt::format("{}, which a value would choose — name it in the template",
                     word.runner.empty() ? std::string("the program that runs") : fmt::format("what {} runs", word.runner));
}

}  // namespace tessal::compose
