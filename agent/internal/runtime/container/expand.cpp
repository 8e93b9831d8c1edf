/*
 * Replaces placeholder text in a container spec's strings. ExpandSecrets first fetches every
 * declared secret into a list of placeholder and value bindings, and only then rewrites the spec,
 * so a failed fetch returns before any field changes. ExpandHostVars builds a single binding for
 * the gateway. Both hand their bindings to substitute, which rebuilds each string in one pass.
 */
#include "agent/internal/runtime/container/expand.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace tessal::container {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// One left-to-right pass: an inserted value is never scanned again, so a
// secret that happens to contain placeholder text stays as generated. Where
// several placeholders match at one position the first bound one wins.
void substitute(std::string& text, const Bindings& bindings) {
  // Strings without "${" are returned untouched and are not copied; every placeholder built here
  // begins with it.
  if (text.find("${") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    // Bindings are only tried where a "$" stands, since each placeholder starts with one. With db
    // bound to "abc", "x${secret.db}y" becomes "xabcy".
    if (text[i] == '$') {
      for (const auto& [placeholder, value] : bindings) {
        if (text.compare(i, placeholder.size(), placeholder) == 0) {
          out += value;
          i += placeholder.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  text = std::move(out);
}

// Only the values change; the map keys stay as they are.
void substituteValues(std::map<std::string, std::string>& entries, const Bindings& bindings) {
  for (auto& [key, value] : entries) substitute(value, bindings);
}

void substituteCmd(Spec& spec, const Bindings& bindings) {
  if (!spec.cmd) return;
  for (auto& arg : *spec.cmd) substitute(arg, bindings);
}

}  // namespace

Status ExpandSecrets(Spec& spec, std::stop_token stop, std::string_view instanceId, SecretProvider* provider) {
  if (spec.secretsSchema.empty()) return {};
  if (provider == nullptr) return fail("expand secrets: provider not wired");
  Bindings bindings;
  for (const auto& field : spec.secretsSchema) {
    if (field.key.empty()) continue;
    auto value = provider->EnsureTemplateSecret(stop, instanceId, field.key, field.charset, field.length);
    if (!value) return fail(wrap(fmt::format("ensure secret {}", field.key), std::move(value.error())));
    bindings.emplace_back("${secret." + field.key + "}", std::move(*value));
  }
  // When every declared key was empty there is nothing to replace.
  if (bindings.empty()) return {};
  substituteValues(spec.env, bindings);
  if (spec.volumes) {
    for (auto& volume : *spec.volumes) {
      substitute(volume.source, bindings);
      substitute(volume.target, bindings);
    }
  }
  substituteValues(spec.labels, bindings);
  substituteCmd(spec, bindings);
  return {};
}

void ExpandHostVars(Spec& spec, std::string_view gateway) {
  if (gateway.empty()) return;
  const Bindings bindings{{"${host.gateway}", std::string(gateway)}};
  substituteValues(spec.env, bindings);
  substituteCmd(spec, bindings);
  substituteValues(spec.labels, bindings);
}

}  // namespace tessal::container
