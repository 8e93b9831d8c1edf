/*
 * Refuses a compose tree in which an env-file variable would be filled into code, or into what a
 * shell or interpreter runs, in any service. FindCodeWords marks such words, and the first word
 * that is not a program ends the check. The refusal names the word's place and the variable's
 * first form, and says how to pass the value through the environment instead. A tree without a
 * services mapping passes.
 */
#include "agent/internal/runtime/compose/code_variables.h"

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/code_words.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"

namespace tessal::compose {
namespace {

// The name of a "$NAME" or "${NAME...}" form.
std::string_view nameOf(std::string_view form) {
  // For "${X:-a}" the name starts after "${" and stops at ":", giving "X". For "$URL" it starts
  // after the single "$".
  const size_t start = form.starts_with("${") ? 2 : 1;
  size_t end = start;
  while (end < form.size() && (form[end] == '_' || std::isalnum(static_cast<unsigned char>(form[end])) != 0)) ++end;
  return form.substr(start, end - start);
}

}  // namespace

Status CheckCodeVariables(const nlohmann::json& tree, const EnvValues& variables) {
  const nlohmann::json* services = manifest::mappingAt(tree, "services");
  if (services == nullptr) return {};
  const UnknownSpans spans = [](std::string_view text) { return composeVariableSpans(text); };
  for (const auto& [name, service] : services->items()) {
    for (const CodeWord& word : FindCodeWords(service, memberPlace("services", name), variables, spans)) {
      // The template may leave the program to the user: only its code, and
      // what a shell or an interpreter runs, are refused.
      if (word.kind == CodeKind::program) continue;
      // Only the word's first variable form is named in the refusal, even when the word holds
      // several.
      const auto [start, end] = composeVariableSpans(word.text).front();
      const std::string_view form = std::string_view(word.text).substr(start, end - start);
      const std::string_view variable = nameOf(form);
      // A form whose name nameOf cannot read is shown with the placeholder NAME in the advice.
      return refuseComposeBody(fmt::format(
          "{}: compose would fill {} in from the env file, whose values are the user's, into {}", word.place,
          quote(form), codeRefusal(word, variable.empty() ? "NAME" : variable, form, dollarsDoubled(form))));
    }
  }
  return {};
}

}  // namespace tessal::compose
