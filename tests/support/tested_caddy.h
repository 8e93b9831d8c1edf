#pragma once
// The Caddy binary the tests run: the one scripts/setup fetched at the
// release line of the proxy image the agent pins (TESSAL_CADDY names
// another). Tests never fall back to a caddy on PATH, which may be an older
// release whose behaviour the agent does not rely on.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessal::testsupport {

inline std::string testedCaddy() {
  if (const char* named = std::getenv("TESSAL_CADDY"); named != nullptr && *named != '\0') return named;
  const char* source = std::getenv("TESSAL_SOURCE_DIR");
  return (std::filesystem::path(source != nullptr ? source : ".") / ".deps/caddy/caddy").string();
}

}  // namespace tessal::testsupport
