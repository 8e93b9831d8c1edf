/*
 * Splits a BROWSER-style list at every ':' into entries, even a ':' inside quotes, so a quote
 * never spans entries. Each entry becomes words through splitWords. The address is then put in
 * place of each "%s", or added as the last word when no word holds one.
 */
#include "Platform/browser_commands.h"

#include <optional>
#include <utility>

namespace tessal::app {

namespace {

bool separatesWords(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of one entry, or nothing when a quote or an escape is left open.
std::optional<std::vector<std::string>> splitWords(std::string_view entry) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (separatesWords(c)) {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    // Set even for a quote that yields nothing, so '' still gives an empty word.
    inWord = true;
    if (c == '\\') {
      // A backslash that ends the entry leaves an escape open, so the whole entry is dropped.
      if (++i == entry.size()) return std::nullopt;
      word += entry[i];
    } else if (c == '\'') {
      const size_t close = entry.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += entry.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == entry.size()) return std::nullopt;
        if (entry[i] == '"') break;
        if (entry[i] == '\\' && i + 1 < entry.size() && (entry[i + 1] == '"' || entry[i + 1] == '\\')) ++i;
        word += entry[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

void placeAddress(std::string& word, std::string_view placeholder, std::string_view address) {
  for (size_t at = word.find(placeholder); at != std::string::npos;
       at = word.find(placeholder, at + address.size())) {
    word.replace(at, placeholder.size(), address);
  }
}

}  // namespace

std::vector<std::vector<std::string>> browserCommands(std::string_view list, std::string_view address) {
  std::vector<std::vector<std::string>> commands;
  // The <= also visits the empty entry after a trailing ':'; start = end + 1 then ends the loop.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    auto words = splitWords(list.substr(start, end - start));
    start = end + 1;
    if (!words || words->empty()) continue;
    bool placed = false;
    for (auto& word : *words) {
      if (word.find("%s") == std::string::npos) continue;
      placeAddress(word, "%s", address);
      placed = true;
    }
    // No word held "%s", so the address becomes the last argument.
    if (!placed) words->emplace_back(address);
    commands.push_back(std::move(*words));
  }
  return commands;
}

}  // namespace tessal::app
