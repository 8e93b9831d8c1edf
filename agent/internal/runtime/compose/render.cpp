#include "agent/internal/runtime/compose/render.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/masked_body.h"
#include "agent/internal/runtime/compose/placeholder_spots.h"
#include "agent/internal/runtime/compose/policy.h"
#include "agent/internal/runtime/compose/values.h"

namespace tessal::compose {
Status pinImages(nlohmann::json& tree, const std::map<std::string, std::string>& digests, bool allowUnpinned) {
  std::set<std::string> missing;
  auto services = tree.find("services");
  if (services != tree.end() && services->is_object()) {
    for (auto& [name, service] : services->items()) {
      auto it = service.is_object() ? service.find("image") : service.end();
      if (it == service.end() || !it->is_string()) continue;
      std::string& ref = it->get_ref<std::string&>();
      // A reference with a digest of its own stays as it is.
      if (ref.find('@') != std::string::npos) continue;
      if (auto digest = digests.find(ref); digest != digests.end()) {
        ref += "@" + digest->second;
      } else if (!allowUnpinned) {
        missing.insert(ref);
      }
    }
  }
  if (!missing.empty()) {
    return fail(fmt::format("missing image digest(s) in pinned map: {}", fmt::join(missing, ", ")));
  }
  return {};
}

std::vector<std::string> imageRefs(const nlohmann::json& tree) {
  std::vector<std::string> refs;
  if (const auto* services = manifest::mappingAt(tree, "services")) {
    for (const auto& [name, service] : services->items()) {
      const auto* image = manifest::member(service, "image");
      if (image == nullptr || !image->is_string() || image->get_ref<const std::string&>().empty()) continue;
      if (std::ranges::find(refs, image->get_ref<const std::string&>()) == refs.end()) {
        refs.push_back(image->get<std::string>());
      }
    }
  }
  return refs;
}

Result<Rendered> renderBody(std::stop_token stop, const Spec& spec, std::string_view instanceId,
                                  container::SecretProvider* secrets, const EnvValues& variables) {
  std::map<std::string, std::string> secretValues;
  if (!spec.secretsSchema.empty()) {
    if (secrets == nullptr) return fail("secrets provider not wired");
    for (const auto& field : spec.secretsSchema) {
      auto value = secrets->EnsureTemplateSecret(stop, instanceId, field.key, field.charset, field.length);
      if (!value) return fail(wrap(fmt::format("secret {}", field.key), std::move(value.error())));
      secretValues[field.key] = std::move(*value);
    }
  }
  // From here on the body is the tree read from it: the digests and values
  // go into its strings, the policy checks it, and the driver writes it.
  const BodyValues values{spec.config, secretValues, spec.bodyValues, variables};
  MaskedBody masked = maskPlaceholders(spec.composeBody, values);
  auto tree = ReadComposeBody(masked.text);
  // Only an escape ("\x68", or a "\" before a line break) spells a word the
  // text does not hold.
  if (tree && !masked.placeholders.empty() && spec.composeBody.find('\\') != std::string::npos) {
    masked = maskPlaceholders(spec.composeBody, values, &*tree);
    tree = ReadComposeBody(masked.text);
  }
  if (!tree) {
    if (auto why = placeholderAfterEscape(masked, tree.error().message())) return fail(*why);
    return fail(unmaskText(tree.error().message(), masked));
  }
  unmaskPlaceholders(*tree, masked);
  if (auto ok = CheckPlaceholderSpots(*tree, values, !spec.allowUnpinnedImages); !ok) return fail(ok.error());
  // By the template's references, before a value could add a digest.
  if (auto pinned = pinImages(*tree, spec.imageDigests, spec.allowUnpinnedImages); !pinned) {
    return fail(pinned.error());
  }
  auto placed = placeValues(*tree, values);
  if (!placed) return fail(placed.error());
  auto checked = spec.allowUnpinnedImages ? CheckComposeTree(*tree, variables) : CheckPinnedComposeTree(*tree, variables);
  // The refusal names the placeholder, never its value.
  if (!checked) return fail(placed->hideInRefusal(checked.error().message(), *tree));
  return Rendered{std::move(*tree), std::move(*placed)};
}

}  // namespace tessal::compose
