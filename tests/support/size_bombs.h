#pragma once
// Inputs that are small as written and huge once expanded, built from their
// shape, and the cost of refusing them.

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tessal::testsupport {

// 65,536 aliased copies of one 16 KiB text in about 16.7 KB of YAML: the
// members "a" to "f" of a mapping, each line at `indent`, each member naming
// the one before it eight times (the last one sixteen).
inline std::string aliasedCopies(std::string_view indent) {
  std::string yaml = std::string(indent) + "a: &a \"" + std::string(16 * 1024, 'x') + "\"\n";
  const std::string names = "abcdef";
  for (size_t level = 1; level < names.size(); ++level) {
    yaml += std::string(indent) + names[level] + ": &" + names[level] + " [";
    const int uses = level + 1 == names.size() ? 16 : 8;
    for (int i = 0; i < uses; ++i) yaml += std::string(i ? ", *" : "*") + names[level - 1];
    yaml += "]\n";
  }
  return yaml;
}

struct Cost {
  std::chrono::milliseconds took;
  long peakGrowthKiB;  // how far the process's peak resident size rose
};

template <class F>
Cost costOf(F run) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  run();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  return {took, after.ru_maxrss - before.ru_maxrss};
}

}  // namespace tessal::testsupport
