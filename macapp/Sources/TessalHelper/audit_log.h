#pragma once
// The helper's JSON-lines audit log. Writing never fails the caller: every
// error is ignored. No record ever holds a tunnel configuration.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::helper {

class AuditLog {
 public:
  explicit AuditLog(std::string path) : path_(std::move(path)) {}

  // Appends the record with "ts" (UTC, whole seconds, e.g.
  // 2026-05-04T09:30:00Z) added, creating the folder and the file as
  // needed. A symlink at the path is not followed.
  void record(nlohmann::ordered_json fields,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tessal::helper
