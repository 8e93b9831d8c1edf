#pragma once
// The migrations folder as compiled into the program (generated source).

#include <string_view>
#include <vector>

namespace tessal::store::embedded {

struct EmbeddedEntry {
  std::string_view name;
  bool isDir;
  std::string_view contents;
};

const std::vector<EmbeddedEntry>& migrationEntries();

}  // namespace tessal::store::embedded
