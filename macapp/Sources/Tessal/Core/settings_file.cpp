/*
 * Keeps a JSON object of settings in memory and on disk. The constructor loads it and stored reads
 * typed values. set and remove build a changed copy, write it whole, and keep it only when the
 * write succeeds. A file that cannot be read, or is not an object, is left in place until the
 * first write renames it aside.
 */
#include "Core/settings_file.h"

#include <cerrno>
#include <cstdio>

#include "common/json.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::app {

SettingsFile::SettingsFile(std::filesystem::path path, WriteFault fault)
    : path_(std::move(path)), fault_(std::move(fault)) {
  std::error_code ec;
  // symlink_status counts a link itself as present. A missing file just leaves the settings empty,
  // with nothing set aside.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  auto text = readFile(path_);
  auto parsed = text ? json::parse(*text) : Result<nlohmann::ordered_json>(std::unexpected(text.error()));
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    setAside_ = true;
  }
}

std::optional<DefaultsValue> SettingsFile::stored(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Unsigned values that fit int64 come back signed; larger ones, such as 2^64 - 1, become
    // double.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  // Null, arrays and objects read as absent.
  return std::nullopt;
}

Status SettingsFile::set(const std::string& key, DefaultsValue value) {
  auto next = values_;
  std::visit([&](const auto& v) { next[key] = v; }, value);
  if (auto ok = write(next); !ok) return ok;
  values_ = std::move(next);
  return {};
}

Status SettingsFile::remove(const std::string& key) {
  if (!values_.contains(key)) return {};
  auto next = values_;
  next.erase(key);
  if (auto ok = write(next); !ok) return ok;
  values_ = std::move(next);
  return {};
}

Status SettingsFile::write(const nlohmann::ordered_json& values) {
  if (auto ok = makeDirs(path_.parent_path().string(), 0755); !ok) return ok;
  if (setAside_) {
    auto aside = path_.string() + ".corrupt";
    // ENOENT is accepted because the unreadable file may already be gone.
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return fail(osError("rename", path_.string(), errno));
    }
    // Cleared so that later writes keep the good file instead of renaming it aside.
    setAside_ = false;
  }
  // nlohmann's writer, not Go's: it keeps 2.0 a floating-point number
  // ("2.0"), so a value's type survives the round trip.
  auto text = values.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return writeFileAtomic(path_, text, 0600, fault_);
}

}  // namespace tessal::app
