#pragma once
// The ".env" a template writes beside its compose file. compose reads it for
// the body's variables and for its own settings as well: COMPOSE_* changes how
// it reads the file (COMPOSE_CONVERT_WINDOWS_PATHS turns a volume into a host
// path), DOCKER_HOST hands the project, secrets included, to another engine.
// Its readers (python-dotenv for docker-compose 1.29, compose v2's own) differ
// on quotes, "export", spaces, ":" and line breaks, so only the form they all
// read alike is accepted.

#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// Accepts UTF-8 text of lines separated by "\n" that are empty, begin with
// "#", or are NAME=VALUE where
//   - NAME is a plain identifier ([A-Za-z_][A-Za-z0-9_]*) that does not
//     begin with "COMPOSE_", "DOCKER_" or "LD_" in any letter case;
//   - VALUE holds no control character but tab (a lone "\r" among them), no
//     U+0085, U+2028 or U+2029, no quote after white space, no backslash
//     inside double quotes (an escape to python-dotenv), and no quote it opens
//     and leaves open (which would carry it past its line).
// Errors begin "env file: " and name the key, or the line when it has none;
// values, which may be secrets, are never shown.
[[nodiscard]] Status ValidateEnvFile(std::string_view text);

}  // namespace tessal::compose
