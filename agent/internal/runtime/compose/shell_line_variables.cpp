#include "agent/internal/runtime/compose/shell_line_variables.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

bool startsName(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool continuesName(char c) { return startsName(c) || (c >= '0' && c <= '9'); }

// The refusal of the first "$" of text that compose would fill in, if any.
Status noVariable(const std::string& path, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    if (i + 1 < text.size() && text[i + 1] == '$') {
      ++i;
      continue;
    }
    const size_t nameStart = i + 1 < text.size() && text[i + 1] == '{' ? i + 2 : i + 1;
    size_t nameEnd = nameStart;
    while (nameEnd < text.size() && (nameEnd == nameStart ? startsName(text[nameEnd]) : continuesName(text[nameEnd]))) {
      ++nameEnd;
    }
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    const bool closed = nameStart > i + 1 && nameEnd < text.size() && text[nameEnd] == '}';
    const std::string form = std::string(text.substr(i, nameEnd - i)) + (closed ? "}" : "");
    return refuseComposeBody(fmt::format(
        "{}: compose would fill {} in from the env file, whose values are the user's, before the shell reads the "
        "line, so the shell would run a value as code — pass the value through the service's \"environment\" and "
        "read it in the line as \"$${}\"",
        path, quote(form), name.empty() ? "NAME" : name));
  }
  return {};
}

// An argument of a service's entrypoint and command as compose hands them
// on, with the place it comes from.
struct Word {
  std::string text;  // as written, its quotes taken out when it comes from a text
  std::string path;
};

// A text split into arguments as docker-py splits a command written as one
// text (quotes and backslashes only).
void splitInto(std::vector<Word>& words, const std::string& path, std::string_view text) {
  std::optional<std::string> word;
  char quote = '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\0' && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (word) words.push_back({*std::exchange(word, std::nullopt), path});
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      *word += text[++i];
    } else if ((c == '\'' || c == '"') && (quote == '\0' || quote == c)) {
      quote = quote == c ? '\0' : c;
    } else {
      *word += c;
    }
  }
  if (word) words.push_back({*word, path});
}

void wordsOf(std::vector<Word>& words, const std::string& path, const json& value) {
  if (value.is_string()) return splitInto(words, path, value.get_ref<const std::string&>());
  if (!value.is_array()) return;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_string()) words.push_back({value[i].get<std::string>(), itemPlace(path, i)});
  }
}

std::string_view programName(std::string_view word) { return word.substr(word.rfind('/') + 1); }

bool isShell(std::string_view word) {
  for (std::string_view shell : {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"}) {
    if (programName(word) == shell) return true;
  }
  return false;
}

// A shell that words[from...] call: refuses a variable among its options and
// in the line it runs with "-c".
Status shellCall(const std::vector<Word>& words, size_t at) {
  if (at < words.size() && programName(words[at].text) == "env") {
    while (++at < words.size() && words[at].text.find('=') != std::string::npos) {
    }
  }
  if (at < words.size() && programName(words[at].text) == "busybox") ++at;
  if (at >= words.size() || !isShell(words[at].text)) return {};
  bool runsLine = false;
  while (++at < words.size()) {
    const std::string& word = words[at].text;
    // A value could be an option, "-c" among them, or the line itself.
    if (auto ok = noVariable(words[at].path, word); !ok) return ok;
    if (word == "--") {
      ++at;
      break;
    }
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
    if (word == "-o" || word == "+o" || word == "-O" || word == "+O") {
      ++at;  // takes the next word
    } else if (word[1] != '-' && word.find('c') != std::string::npos) {
      runsLine = true;
    }
  }
  if (runsLine && at < words.size()) return noVariable(words[at].path, words[at].text);
  return {};
}

Status service(const std::string& path, const json& service, const EnvValues& variables) {
  if (const json* healthcheck = manifest::member(service, "healthcheck")) {
    const std::string at = memberPlace(memberPlace(path, "healthcheck"), "test");
    const json* test = manifest::member(*healthcheck, "test");
    if (test != nullptr && test->is_string()) {
      if (auto ok = noVariable(at, test->get_ref<const std::string&>()); !ok) return ok;
    } else if (test != nullptr && test->is_array() && test->size() > 1 && (*test)[0].is_string() &&
               (*test)[1].is_string() &&
               composeInterpolated((*test)[0].get_ref<const std::string&>(), variables) == "CMD-SHELL") {
      if (auto ok = noVariable(itemPlace(at, 1), (*test)[1].get_ref<const std::string&>()); !ok) return ok;
    }
  }
  // The entrypoint's words, then the command's: either may call the shell.
  std::vector<Word> words;
  const json* entrypoint = manifest::member(service, "entrypoint");
  if (entrypoint != nullptr) wordsOf(words, memberPlace(path, "entrypoint"), *entrypoint);
  const size_t commandStart = words.size();
  if (const json* command = manifest::member(service, "command")) wordsOf(words, memberPlace(path, "command"), *command);
  if (auto ok = shellCall(words, 0); !ok) return ok;
  return commandStart > 0 ? shellCall(words, commandStart) : Status{};
}

}  // namespace

Status CheckShellLineVariables(const json& tree, const EnvValues& variables) {
  const json* services = manifest::mappingAt(tree, "services");
  if (services == nullptr) return {};
  for (const auto& [name, value] : services->items()) {
    if (!value.is_object()) continue;
    if (auto ok = service(memberPlace("services", name), value, variables); !ok) return ok;
  }
  return {};
}

}  // namespace tessal::compose
