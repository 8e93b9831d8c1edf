/*
 * Derives a store's mark from its database path and answers label questions with it. StoreMarkOf
 * hashes the resolved path, and OwnLabels builds the labels a store puts on the objects it makes.
 * OwnedBy and CarriesOwnLabels read labels back: the first loosely, where no mark counts as one's
 * own, and the second strictly.
 */
#include "agent/internal/runtime/container/store_mark.h"

#include <cstdlib>

#include <fmt/format.h>

#include <optional>

#include "common/sha256_hex.h"

namespace tessal::container {

Result<std::string> StoreMarkOf(const std::filesystem::path& stateDb) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(stateDb, ec);
  std::filesystem::path resolved;
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
  // written, so a database not yet created already gets its final mark; it runs only if absolute
  // succeeded.
  if (!ec) resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return fail(fmt::format("store mark of {}: {}", stateDb.string(), ec.message()));
  // Keeps the first 32 hex digits, which are 128 bits of the digest.
  return sha256Hex(resolved.string()).substr(0, 32);
}

bool OwnedBy(const std::map<std::string, std::string>& labels, std::string_view mark) {
  auto it = labels.find(std::string(kLabelStore));
  // A container with no store label counts as owned, so containers made before marking stay
  // removable.
  return it == labels.end() || it->second == mark;
}

nlohmann::json OwnLabels(std::string_view mark, std::string_view testRun) {
  nlohmann::json labels{{std::string(kLabelManaged), "1"}};
  if (!mark.empty()) labels[std::string(kLabelStore)] = mark;
  if (!testRun.empty()) labels[std::string(kLabelTestRun)] = testRun;
  return labels;
}

std::string TestRunName() {
  const char* run = std::getenv("TESSAL_TEST_RUN");
  return run == nullptr ? "" : run;
}

bool CarriesOwnLabels(const std::map<std::string, std::string>& labels, std::string_view mark) {
  auto label = [&](std::string_view key) {
    auto it = labels.find(std::string(key));
    return it == labels.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  const auto store = label(kLabelStore);
  // With an empty mark the object must carry no store label at all; with a mark it must carry
  // exactly that one. For example, {managed "1", store "x"} with mark "" gives false. The test-run
  // label is never checked.
  return label(kLabelManaged) == "1" && (mark.empty() ? !store : store == mark);
}

std::string ForeignContainerText(std::string_view name) {
  return fmt::format("container {} belongs to another agent's store", quote(name));
}

std::string ForeignVolumeText(std::string_view name) {
  return fmt::format("volume {} belongs to another agent's store", quote(name));
}

}  // namespace tessal::container
