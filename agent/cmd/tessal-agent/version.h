#pragma once
// The version text the build was made with: the platform word, a hyphen and
// the short source revision ("linux-1a2b3c4"), or "linux-dev" when the
// source was not a git checkout. Set at configure time.

namespace tessal::agent {

const char* buildVersion();

}  // namespace tessal::agent
