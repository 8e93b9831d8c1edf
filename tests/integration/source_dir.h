#pragma once
// The source tree of the build under test, for fixture files and scripts.
// test_env.cpp sets TESSAL_SOURCE_DIR for every integration test.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessal::testing {

inline std::string sourceDir() {
  const char* dir = std::getenv("TESSAL_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// A script under tests/fixtures/docker (image making, local registry).
inline std::filesystem::path dockerFixture(const char* name) {
  return std::filesystem::path(sourceDir()) / "tests/fixtures/docker" / name;
}

}  // namespace tessal::testing
