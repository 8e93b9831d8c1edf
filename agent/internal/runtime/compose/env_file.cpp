#include "agent/internal/runtime/compose/env_file.h"

#include <fmt/format.h>
#include <re2/re2.h>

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

// python-dotenv skips the blanks after "=" and then reads a quoted value, on
// past its line when the quote stays open; compose v2 reads it otherwise.
bool blanksBeforeQuote(std::string_view value) {
  const size_t first = value.find_first_not_of(" \t");
  return first != 0 && first != std::string_view::npos && (value[first] == '"' || value[first] == '\'');
}

// python-dotenv turns "\n", "\v" and their kin inside double quotes into
// control characters, which the line checks above never saw.
bool escapesInDoubleQuotes(std::string_view value) {
  return value.starts_with('"') && value.find('\\') != std::string_view::npos;
}

// A value opening a quote must close it on its line, at a quote no backslash
// escapes: where it is escaped, the readers look for the end on later lines,
// and not all of them alike.
bool leavesQuoteOpen(std::string_view value) {
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) return false;
  const size_t close = value.find(value[0], 1);
  return close == std::string_view::npos || value[close - 1] == '\\';
}

}  // namespace

Status ValidateEnvFile(std::string_view text) {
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
    // compose hands LD_LIBRARY_PATH_ORIG on as LD_LIBRARY_PATH to the
    // programs it runs (credential helpers), and LD_* steers their loader.
    if (folded.starts_with("ld_")) {
      return refuseEnv(fmt::format("{} would steer the dynamic loader of the programs compose runs (LD_*)",
                                   quote(name)));
    }
    const std::string_view value = line.substr(equals + 1);
    if (breaksEnvLine(value)) {
      return refuseEnv(fmt::format("the value of {} holds a line break or control character", quote(name)));
    }
    if (blanksBeforeQuote(value)) {
      return refuseEnv(fmt::format("the value of {} has white space before its quote (python-dotenv would read it "
                                   "on past its line)",
                                   quote(name)));
    }
    if (escapesInDoubleQuotes(value)) {
      return refuseEnv(fmt::format("the value of {} holds a backslash inside double quotes (python-dotenv would read "
                                   "it as an escape)",
                                   quote(name)));
    }
    if (leavesQuoteOpen(value)) {
      return refuseEnv(fmt::format("the value of {} leaves a quote open (it would run on past its line)",
                                   quote(name)));
    }
  }
  return {};
}

}  // namespace tessal::compose
