#pragma once
// The ".env" a template writes beside its compose file. compose reads it for
// the body's variables and for its own settings as well: COMPOSE_* changes how
// it reads the file (COMPOSE_CONVERT_WINDOWS_PATHS turns a volume into a host
// path), DOCKER_HOST hands the project, secrets included, to another engine.
// Its readers (python-dotenv for docker-compose 1.29, compose v2's own) differ
// on quotes, "export", spaces, ":" and line breaks, so only the form they all
// read alike is accepted. The agent then writes the values it read in a form
// of its own, so that python-dotenv, which fills "${NAME}" into values, quoted
// ones included, gives compose each value as written.

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// The values an env file sets, by name; a later line wins, as in compose.
using EnvValues = std::map<std::string, std::string>;

// Accepts UTF-8 text of lines separated by "\n" that are empty, begin with
// "#", or are NAME=VALUE where
//   - NAME is a plain identifier ([A-Za-z_][A-Za-z0-9_]*) that does not
//     begin with "COMPOSE_", "DOCKER_" or "LD_" in any letter case, nor
//     one that compose's own environment holds (PATH, PWD, ...:
//     composeEnvironmentHolds), whose value compose would take instead;
//   - VALUE holds no control character but tab (a lone "\r" among them), no
//     U+0085, U+2028 or U+2029, no quote after white space (Unicode's
//     included: U+00A0, U+3000, ...), no backslash inside double quotes (an
//     escape to python-dotenv), no quote it opens and leaves open (which
//     would carry it past its line), and nothing after a closing quote but
//     white space and a comment (python-dotenv drops such a line whole).
// Each value is what python-dotenv reads, without filling anything in: a
// quoted value without its quotes ("\\" in single quotes is one backslash),
// a plain one without the comment after white space and without white space
// around it. "${HOME}" stays "${HOME}".
// Errors begin "env file: " and name the key and the line, or the line when
// it has no key; values, which may be secrets, are never shown.
[[nodiscard]] Result<EnvValues> ReadEnvFile(std::string_view text);

// The ".env" compose is given: one NAME='VALUE' line a value, escaped so that
// python-dotenv, reading it with its "${...}" filled in, gives the value
// unchanged.
std::string EnvFileText(const EnvValues& values);

}  // namespace tessal::compose
