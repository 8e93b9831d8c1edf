#pragma once
// The "$" forms of a compose file. docker-compose 1.29 fills variables into
// every value of a service, a volume or a network, from the env file and its
// own environment; it reads a key as written. A form it cannot read stops it
// ("Invalid interpolation format"), and so does a required variable it does
// not have. The checks here take what 1.29 reads and compose's other versions
// read alike, so that a body the policy accepts is one compose runs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/runtime/compose/env_file.h"

namespace tessal::compose {

// Whether compose would fill in or refuse a "$" of text: any "$" but one of
// "$$", which stands for a plain "$".
bool holdsComposeVariable(std::string_view text);

// text as compose reads back as itself: each "$" as "$$", of which compose
// fills in nothing.
std::string dollarsDoubled(std::string_view text);

// Each "$" form of text that compose would fill in or refuse, as [start,
// end): "$NAME", "${" up to its first "}" (or the text's end), or a "$"
// with the character after it; "$$" is none.
std::vector<std::pair<size_t, size_t>> composeVariableSpans(std::string_view text);

// Why compose cannot read the "$" forms of text, a value it fills variables
// into, as a phrase for a refusal; nothing when it reads them all. Read are:
//   - "$$", a plain "$";
//   - "$NAME" and "${NAME}", NAME being [A-Za-z_][A-Za-z0-9_]*;
//   - "${NAME:-text}" and "${NAME-text}", a default, where text holds no "$"
//     and no "}" (1.29 takes a "$" there as it stands, other versions fill it
//     in);
//   - "${NAME:?text}" and "${NAME?text}" only where `variables` sets NAME (to
//     a value that is not empty, with ":"), since compose stops otherwise.
// Everything else ("$1", "$@", "$(", "${1}", "${X:+a}", "${A/x/y}", a "$" at
// the end) compose refuses. Refused as well: a NAME of compose's own
// environment (composeEnvironmentVariable), and "$NAME" followed by a
// character that docker-compose 1.29, matching names without regard to case
// in Python's Unicode way, reads as a letter of the name (U+0130 "İ", U+0131
// "ı", U+017F "ſ", U+212A Kelvin sign), so that the name is not the one read
// here. The phrase shows the form up to where it goes wrong, never the text
// beyond, which may be a configuration value.
std::optional<std::string> unreadableComposeVariable(std::string_view text, const EnvValues& variables);

// Why text would hand the app a value of compose's own environment
// (composeEnvironmentHolds), as a phrase for a refusal: its first "$NAME" or
// "${NAME..." that names one, "$$" read as a plain "$"; nothing when none does.
std::optional<std::string> composeEnvironmentVariable(std::string_view text);

// Where compose's reading of "$" forms stands after some text of a value it
// fills variables into: outside any form, right after a "$" that is not half
// of "$$", inside the name of "$NAME" (as docker-compose 1.29 reads it, "İ",
// "ı", "ſ" and the Kelvin sign among its letters), or inside "${...}" before
// its "}".
enum class DollarState { plain, afterDollar, inName, inBraces };
DollarState dollarStateAfter(DollarState state, std::string_view text);

// text as compose gives it on, its forms filled from `variables` (a name
// they do not set gives "", so does a "$NAME" holding one of the letters
// above, as in docker-compose 1.29), for text whose forms are whole; a form
// compose cannot read stays as written (the policy refuses it).
std::string composeInterpolated(std::string_view text, const EnvValues& variables);

}  // namespace tessal::compose
