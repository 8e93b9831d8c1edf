#pragma once
// The closed policy a rendered compose file must pass before a template that
// may use unpinned images is written and started. What compose runs must be
// what this check read, and every body it accepts must be one that compose
// (docker-compose 1.29 included) accepts, so a body is accepted only when it is:
//   - exactly one YAML document, within the reader's size bound, without
//     merge keys or repeated keys, nesting no deeper than compose reads (a
//     cap of 128 levels, aliases expanded);
//   - made only of the keys of the policy's one table, each with its check
//     and each value in a form compose's schema takes (policy_values.h): no
//     top-level "name" (1.29 refuses it); "version" a text of format 2 or 3;
//     named volumes only, declared in the file, with plain names, mounted in
//     the short form "NAME:/target[:ro|rw|nocopy]" with a name of two
//     characters or more, or in the long form of type "volume" or "tmpfs"; no
//     security option but no-new-privileges; only sysctls of the container's
//     own network and IPC namespaces; tmpfs mounts without device or setuid
//     files; an env_file only as the instance's own ".env" (host_path_keys.h);
//     no label beginning "tessal." or "com.docker.compose.", by which
//     the agent finds its own containers, volumes and networks; services that
//     depend only on other services of the file, in no ring; no key, nor
//     entry's name, made only of line breaks, which compose's schema refuses;
//   - free of a "$" that compose would fill in (only "$$", which stands for
//     "$"), except in the values of a service's environment, command and
//     entrypoint, where it may hold the variables docker-compose 1.29 reads
//     (interpolation.h) but none of compose's own environment (PATH,
//     DOCKER_*, ...: docker_cli.h); compose runs with an environment that
//     holds nothing of the agent's beyond those and an env file without them
//     (env_file.h), so those reach the container and no key (compose reads
//     keys as written, "$" included). This check comes after the keys: a
//     refused key or host path is what matters first;
//   - without an environment entry that has no value (a bare "NAME", or
//     "NAME:" null) for a name of compose's own environment or one the env
//     file does not set: compose would fill it from its own environment.
//   - without a variable compose fills in where a value would be code or
//     choose what runs (code_variables.h), for this and every other template.
// Everything else (privileged, ports, devices, network_mode, cap_add,
// external or named volumes and networks, ...) is refused as a key the table
// does not hold, with the reason it is refused. Keys that reach host paths
// (host_path_keys.h) are refused first, for every template.

#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "common/error.h"

namespace tessal::compose {

// The body as one YAML document that is a mapping, read as the policy reads
// it. Refusals begin "compose body: ".
[[nodiscard]] Result<nlohmann::json> ReadComposeBody(std::string_view body);

// Checks a body read with ReadComposeBody; the tree it checked is what
// compose must be given (compose_file.h), never the body's text. The first
// refusal ends the check; every refusal begins "compose body: " and names the
// offending key, service, definition or entry. Refusal texts never fail to
// form, whatever bytes the body's values decode to. `variables` are the
// values of the env file compose is given.
[[nodiscard]] Status CheckComposeTree(const nlohmann::json& tree, const EnvValues& variables);

// The checks a template that pins its images passes instead of the closed
// table (its images, signed with it, are what it runs): the file is one that
// docker-compose 1.29 reads in its current format ("services" a mapping that
// is not empty, of mappings; "version", if any, a text) with only the keys of
// its schema, less those that reach host paths (host_path_keys.h); the mount
// rules (mount_rules.h: a service's volumes and tmpfs), no volumes_from, and
// top-level volumes of the store's own making (no driver, driver_opts,
// external or name); no key made only of line breaks; no image holding a
// "$" compose would fill in from the env file (the refusal says what a value
// would do there: choose the image, or its digest where that stands in a
// variable, its default included; only change the tag, which a digest of
// the image's own after it overrides; or choose the registry or repository
// before that digest); every value holds
// only the "$" forms compose reads (interpolation.h), as a service's
// environment, command and entrypoint in CheckComposeTree; nothing of
// compose's own environment (docker_cli.h) reaches an app: no value names a
// variable of it, and no environment entry without a value names one or a
// name the env file does not set; and no variable in code, nor where it would
// choose what runs (code_variables.h). Refusals as CheckComposeTree's.
[[nodiscard]] Status CheckPinnedComposeTree(const nlohmann::json& tree, const EnvValues& variables);

// ReadComposeBody, then CheckComposeTree: the tree that passed.
[[nodiscard]] Result<nlohmann::json> ValidateComposeBody(std::string_view body, const EnvValues& variables = {});

}  // namespace tessal::compose
