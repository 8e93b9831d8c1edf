#pragma once
// The forms of value the compose body policy accepts for the keys it admits:
// each is one that docker-compose 1.29's schema and its own later checks
// take as well, so a body the policy accepts never fails in compose over the
// type of a value. Each check takes the value's place in the body (place.h)
// for its refusal, which begins "compose body: ".

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::compose {

std::unexpected<Error> refuseComposeBody(std::string text);

// A text (image, user, working_dir, stop_signal, a mount's target).
Status composeText(const std::string& path, const nlohmann::json& value);
// true or false, never text such as "on" (init, read_only).
Status composeBoolean(const std::string& path, const nlohmann::json& value);
// A list of texts, none twice (cap_drop, security_opt, a network's aliases).
Status composeUniqueTexts(const std::string& path, const nlohmann::json& value);
// A text, or a list of texts (command, entrypoint).
Status composeTextOrTexts(const std::string& path, const nlohmann::json& value);
// A mapping whose values are texts, numbers or null, or a list of texts, none
// twice, as "NAME=value" or "NAME" (environment, labels, sysctls); no key or
// name empty, no entry's name made only of line breaks.
Status composeListOrMapping(const std::string& path, const nlohmann::json& value);
// A duration such as "10s" or "1m30s" (stop_grace_period, healthcheck times).
Status composeDuration(const std::string& path, const nlohmann::json& value);
// A count of bytes: a whole number, or digits with a unit such as "64m"
// (mem_limit, shm_size).
Status composeByteSize(const std::string& path, const nlohmann::json& value);
// A number of CPUs with nine digits at most after the point, or its text.
Status composeCpus(const std::string& path, const nlohmann::json& value);
// "no", "always", "unless-stopped", "on-failure" or "on-failure:N".
Status composeRestart(const std::string& path, const nlohmann::json& value);
// Refuses a list holding an item twice (compose's schema refuses it).
Status refuseRepeatedComposeItems(const std::string& path, const nlohmann::json& list);
// A whole number of zero or more.
Status composeCount(const std::string& path, const nlohmann::json& value);
// Refuses a key made only of line breaks anywhere in the file but under an
// "x-" key, naming the mapping that holds it: compose refuses every such key
// it reads, and a value placed in a key can make one.
Status refuseLineBreakKeys(const nlohmann::json& doc);

}  // namespace tessal::compose
