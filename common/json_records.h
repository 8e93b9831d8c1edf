#pragma once
// Glue for decoding nested records with the typed getters of common/json:
// a field's value lands in a struct member only when the member was present
// and not null, and arrays or members of records decode element by element.
//
//   if (auto ok = json::assign(spec.image, json::getString(doc, "image")); !ok) return ok;
//   auto ports = json::getRecords<PortMap>(doc, "ports", "container.PortMap", decodePortMap);

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tessal::json {

// Stores a getter's value in `out`; an absent or null member keeps `out`.
template <class T>
[[nodiscard]] Status assign(T& out, Result<std::optional<T>> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got) out = std::move(**got);
  return {};
}

// The same for an optional member, e.g. an array whose absence means
// something else than [].
template <class T>
[[nodiscard]] Status assign(std::optional<T>& out, Result<std::optional<T>> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got) out = std::move(*got);
  return {};
}

// The object member `name` decoded by decode(const ordered_json&, T&) -> Status;
// nullopt when absent or null. A non-object is refused with expectObject's
// error naming `typeName`.
template <class T, class Decode>
[[nodiscard]] Result<std::optional<T>> getRecord(const nlohmann::ordered_json& object, std::string_view name,
                                                 std::string_view typeName, Decode decode) {
  const nlohmann::ordered_json* value = field(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (auto ok = expectObject(*value, typeName); !ok) return std::unexpected(std::move(ok.error()));
  T record;
  if (auto ok = decode(*value, record); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

// The array member `name`, each element decoded as by getRecord; a null
// element is a record with nothing set (as Go decodes it). nullopt when the
// member is absent or null, so callers can tell that from [].
template <class T, class Decode>
[[nodiscard]] Result<std::optional<std::vector<T>>> getRecords(const nlohmann::ordered_json& object,
                                                               std::string_view name, std::string_view typeName,
                                                               Decode decode) {
  auto array = getArray(object, name);
  if (!array) return std::unexpected(std::move(array.error()));
  if (*array == nullptr) return std::nullopt;
  std::vector<T> out;
  out.reserve((*array)->size());
  for (const auto& element : **array) {
    if (auto ok = expectObject(element, typeName); !ok) return std::unexpected(std::move(ok.error()));
    T record;
    if (auto ok = decode(element, record); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tessal::json
