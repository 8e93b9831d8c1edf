/*
 * Parses command-line flags by the rules of Go's flag package. Each xxxVar call sets its target to
 * the default and registers a Flag whose setter closure writes to that target. parse walks the
 * arguments through parseOne, which looks up the flag by name and passes the value text to its
 * setter, stopping at the first non-flag or after "--". A failure prints its message and then the
 * usage to the chosen output, and comes back as an Error. usage lists every flag sorted by name,
 * with its value name and any default that differs from the zero value.
 */
#include "common/flags.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/duration.h"
#include "common/strconv.h"

namespace tessal::flags {

namespace {

// Only a range error gets its own text; every other strconv failure reads "parse error".
std::string reason(strconv::NumError e) {
  return e == strconv::NumError::Range ? "value out of range" : "parse error";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// A linear search of the registered flags; a duplicate name prints the set's name and the flag's
// name, then aborts the process instead of returning.
void FlagSet::define(Flag flag) {
  if (find(flag.name) != nullptr) {
    std::cerr << name_ << " flag redefined: " << flag.name << '\n';
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::stringVar(std::string& target, std::string name, std::string defaultValue, std::string usage) {
  target = defaultValue;
  // The closure holds target by reference, so the target must outlive this FlagSet; the default
  // text kept here is what printDefaults shows.
  define({std::move(name), std::move(usage), std::move(defaultValue), Kind::String, [&target](std::string_view v) {
            target = std::string(v);
            return std::string();
          }});
}

void FlagSet::boolVar(bool& target, std::string name, bool defaultValue, std::string usage) {
  target = defaultValue;
  define({std::move(name), std::move(usage), defaultValue ? "true" : "false", Kind::Bool,
          [&target](std::string_view v) {
            // parseBool decides which spellings are accepted; the tests show that 0, T and FALSE
            // are taken and yes is refused.
            auto b = strconv::parseBool(v);
            // Go's flag package reports every bad boolean as a parse error.
            if (!b) return std::string("parse error");
            target = *b;
            return std::string();
          }});
}

void FlagSet::intVar(int64_t& target, std::string name, int64_t defaultValue, std::string usage) {
  target = defaultValue;
  define({std::move(name), std::move(usage), std::to_string(defaultValue), Kind::Int, [&target](std::string_view v) {
            auto n = strconv::parseInt(v);
            // A number outside int64, such as 9223372036854775808, gives "value out of range"; any
            // other bad text gives "parse error". Hex such as 0x10 is accepted.
            if (!n) return reason(n.error());
            target = *n;
            return std::string();
          }});
}

void FlagSet::durationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds defaultValue,
                          std::string usage) {
  target = defaultValue;
  // The default is kept as text from formatDuration, so 30s shows as "30s" and is compared with
  // "0s" in printDefaults.
  define({std::move(name), std::move(usage), formatDuration(defaultValue), Kind::Duration,
          [&target](std::string_view v) {
            auto d = parseDuration(v);
            if (!d) return std::string("parse error");
            target = *d;
            return std::string();
          }});
}

// Writes the message and then the full usage to the output, and returns the same message as an
// Error.
Error FlagSet::failure(std::string message) const {
  *out_ << message << '\n';
  usage();
  return Error(std::move(message));
}

Result<bool> FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                               std::vector<std::string>::const_iterator end) {
  const std::string& s = *it;
  // An argument shorter than two characters, such as a lone "-", or one without a leading dash
  // ends the flags without being consumed, so it stays in args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // After one or two dashes are stripped, the name must be non-empty and must not start with '-'
  // or '=': "---once" and "-=x" are both refused.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failure("bad flag syntax: " + s));
  // The flag argument is consumed before the lookup, so any value read below comes from the
  // argument that follows it.
  ++it;

  bool hasValue = false;
  std::string value;
  // The search starts at 1 because name[0] cannot be '='; only the first '=' splits, so
  // -config=a=b gives the value "a=b".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  const Flag* flag = find(name);
  if (flag == nullptr) {
    // Help is special only when no flag named help or h is defined; the usage alone is printed and
    // ErrHelp comes back with no error line.
    if (name == "help" || name == "h") {
      usage();
      return fail(Error(ErrHelp));
    }
    return fail(failure("flag provided but not defined: -" + name));
  }

  if (flag->kind == Kind::Bool) {
    // A bool flag never takes the next argument: "-once false" sets once to true and leaves
    // "false" in args().
    if (!hasValue) value = "true";
    if (std::string why = flag->set(value); !why.empty()) {
      return fail(failure("invalid boolean value " + quote(value) + " for -" + name + ": " + why));
    }
    return true;
  }
  if (!hasValue) {
    // The next argument is the value whatever it looks like, as in Go.
    if (it == end) return fail(failure("flag needs an argument: -" + name));
    // The next argument is taken even when it starts with a dash, so -log-level -x sets "-x".
    value = *it++;
  }
  if (std::string why = flag->set(value); !why.empty()) {
    return fail(failure("invalid value " + quote(value) + " for flag -" + name + ": " + why));
  }
  return true;
}

Status FlagSet::parse(const std::vector<std::string>& arguments) {
  // rest_ is cleared first, so after a failed parse args() is empty.
  rest_.clear();
  auto it = arguments.begin();
  // Each call moves it past one flag and its value; a false result leaves it at the first argument
  // not consumed (or just past "--"), and everything from there on becomes rest_.
  while (it != arguments.end()) {
    auto more = parseOne(it, arguments.end());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  rest_.assign(it, arguments.end());
  return {};
}

void FlagSet::usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in definition order while the output comes out in name order.
  std::ranges::sort(sorted, [](const Flag* a, const Flag* b) { return a->name < b->name; });

  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value; otherwise
    // the flag's type does (bool flags show none).
    std::string typeName;
    std::string help = f->usage;
    size_t open = help.find('`');
    // Only a pair of back quotes counts; a single one leaves the help as it is, and the value name
    // then comes from the kind.
    size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      typeName = help.substr(open + 1, close - open - 1);
      // The back quotes are dropped from the help, so "path to the `artifact` to verify" gives
      // "-file artifact" and "path to the artifact to verify".
      help = help.substr(0, open) + typeName + help.substr(close + 1);
    } else {
      switch (f->kind) {
        case Kind::String: typeName = "string"; break;
        case Kind::Bool: break;
        case Kind::Int: typeName = "int"; break;
        case Kind::Duration: typeName = "duration"; break;
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // One-letter bool flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        // Each newline in the help gets the same indent after it, so continuation lines line up.
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    const char* zero = "";
    switch (f->kind) {
      case Kind::String: zero = ""; break;
      case Kind::Bool: zero = "false"; break;
      case Kind::Int: zero = "0"; break;
      case Kind::Duration: zero = "0s"; break;
    }
    // The default is shown only when it differs from the kind's zero text; strings are quoted, as
    // in (default "info"), and the others print as stored, as in (default 30s).
    if (f->defaultText != zero) {
      line += " (default ";
      line += f->kind == Kind::String ? quote(f->defaultText) : f->defaultText;
      line += ")";
    }
    *out_ << line << '\n';
  }
}

}  // namespace tessal::flags
