#include "agent/internal/runtime/compose/env_file.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/runtime/compose/docker_cli.h"
#include "common/ascii_lower.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

std::unexpected<Error> refuseEnv(std::string text) { return fail("env file: " + text); }

bool isEnvName(std::string_view name) {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]*");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Characters some reader of the file takes for the end of a line, and the
// other controls: tab alone is kept.
bool breaksEnvLine(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8::validRuneLength(line, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    i += n;
  }
  return false;
}

// What python-dotenv's reader takes for white space (Python's own): besides
// space and tab, the Unicode spaces. The control characters among them never
// get this far.
bool isDotenvSpace(uint32_t cp) {
  return cp == ' ' || cp == '\t' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the white space that begins at `at`, 0 when none does.
size_t dotenvSpaceAt(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  uint32_t cp = static_cast<unsigned char>(text[at]);
  size_t n = 1;
  if (cp >= 0x80) n = utf8::validRuneLength(text, at, cp);
  return n != 0 && isDotenvSpace(cp) ? n : 0;
}

size_t skipDotenvSpace(std::string_view text, size_t at) {
  while (size_t n = dotenvSpaceAt(text, at)) at += n;
  return at;
}

// The end of the character at `at`.
size_t nextEnvCharacter(std::string_view text, size_t at) {
  uint32_t cp = 0;
  const size_t n = static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8::validRuneLength(text, at, cp);
  return at + std::max<size_t>(n, 1);
}

// A plain value as python-dotenv reads it: up to white space followed by
// "#", without the white space around it.
std::string plainEnvValue(std::string_view value) {
  const size_t start = skipDotenvSpace(value, 0);
  size_t end = start;  // past the last character that is not white space
  for (size_t i = start; i < value.size();) {
    if (size_t n = dotenvSpaceAt(value, i)) {
      const size_t after = skipDotenvSpace(value, i + n);
      if (after < value.size() && value[after] == '#') break;
      i = after;
      continue;
    }
    i = nextEnvCharacter(value, i);
    end = i;
  }
  return std::string(value.substr(start, end - start));
}

// The inside of a single-quoted value: python-dotenv reads "\\" as one
// backslash ("\'" never gets this far: it would leave the quote open).
std::string singleQuotedEnvValue(std::string_view inner) {
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') ++i;
    out += inner[i];
  }
  return out;
}

// The value of NAME on line `number`, or the refusal.
Result<std::string> readEnvValue(std::string_view value, const std::string& name, size_t number) {
  auto refuseValue = [&](std::string_view why) {
    return refuseEnv(fmt::format("the value of {} on line {} {}", quote(name), number, why));
  };
  if (breaksEnvLine(value)) return refuseValue("holds a line break or control character");
  // python-dotenv skips the blanks after "=", Unicode's too, and then reads
  // a quoted value, on past its line when the quote stays open; compose v2
  // reads it otherwise.
  const size_t first = skipDotenvSpace(value, 0);
  if (first != 0 && first < value.size() && (value[first] == '"' || value[first] == '\'')) {
    return refuseValue("has white space before its quote (python-dotenv would read it on past its line)");
  }
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) return plainEnvValue(value);
  // python-dotenv turns "\n", "\v" and their kin inside double quotes into
  // control characters, which the line checks above never saw.
  if (value[0] == '"' && value.find('\\') != std::string_view::npos) {
    return refuseValue("holds a backslash inside double quotes (python-dotenv would read it as an escape)");
  }
  // The quote must close on its line, at a quote no backslash escapes: where
  // it is escaped, the readers look for the end on later lines, and not all
  // of them alike.
  const size_t close = value.find(value[0], 1);
  if (close == std::string_view::npos || value[close - 1] == '\\') {
    return refuseValue("leaves a quote open (it would run on past its line)");
  }
  const size_t after = skipDotenvSpace(value, close + 1);
  if (after < value.size() && value[after] != '#') {
    return refuseValue("has text after its closing quote (python-dotenv would drop the line)");
  }
  const std::string_view inner = value.substr(1, close - 1);
  return value[0] == '\'' ? singleQuotedEnvValue(inner) : std::string(inner);
}

}  // namespace

Result<EnvValues> ReadEnvFile(std::string_view text) {
  EnvValues values;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    ++number;
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // compose stops reading a file that is not UTF-8.
    if (!utf8::valid(line)) return refuseEnv(fmt::format("line {} is not UTF-8 text", number));
    if (line[0] == '#') {
      if (breaksEnvLine(line)) return refuseEnv(fmt::format("the comment on line {} holds a line break", number));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return refuseEnv(fmt::format("line {} is not NAME=VALUE", number));
    if (!isEnvName(line.substr(0, equals))) {
      return refuseEnv(fmt::format("name {} on line {} is not a plain name (a letter or \"_\", then letters, digits "
                                   "or \"_\")",
                                   quote(line.substr(0, equals)), number));
    }
    const std::string name(line.substr(0, equals));
    const std::string folded = asciiLower(name);
    if (folded.starts_with("compose_") || folded.starts_with("docker_")) {
      return refuseEnv(fmt::format("{} is a setting of compose's own (COMPOSE_*, DOCKER_*)", quote(name)));
    }
    // compose takes its own environment over the file (PATH, PWD, ...).
    if (composeEnvironmentHolds(name)) {
      return refuseEnv(fmt::format("{} is in compose's own environment, whose value compose would give the app in "
                                   "place of the file's",
                                   quote(name)));
    }
    // compose hands LD_LIBRARY_PATH_ORIG on as LD_LIBRARY_PATH to the
    // programs it runs (credential helpers), and LD_* steers their loader.
    if (folded.starts_with("ld_")) {
      return refuseEnv(fmt::format("{} would steer the dynamic loader of the programs compose runs (LD_*)",
                                   quote(name)));
    }
    auto value = readEnvValue(line.substr(equals + 1), name, number);
    if (!value) return fail(value.error());
    values[name] = std::move(*value);
  }
  return values;
}

std::string EnvFileText(const EnvValues& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    out += name + "='";
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '\\' && i + 1 == value.size()) {
        // Before the closing quote, "\\" would read to python-dotenv as a
        // backslash and an escaped quote, and the value would run on to the
        // next quote in the file.
        out += "${:-\\}";
      } else if (c == '\\' || c == '\'') {
        out += '\\';
        out += c;
      } else if (c == '$' && i + 1 < value.size() && value[i + 1] == '{') {
        // python-dotenv fills in "${NAME}" and "${NAME:-default}" and has no
        // escape for them; the default of a variable without a name, which
        // nothing sets, is the "$".
        out += "${:-$}";
      } else {
        out += c;
      }
    }
    out += "'\n";
  }
  return out;
}

}  // namespace tessal::compose
