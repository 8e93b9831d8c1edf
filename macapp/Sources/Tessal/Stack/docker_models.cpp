/*
 * Decodes Docker Engine API bodies into the models using strict JSON helpers. Each decodeDocker
 * specialization parses the body, reads required and optional keys through small decoders for
 * nested objects and array elements, and returns at the first failure; inner errors are wrapped
 * with the enclosing key so the message gives the path, such as key "cpu_stats" around key
 * "cpu_usage". totalUsedBytes sums the decoded disk usage without overflow.
 */
#include "Stack/docker_models.h"

#include <algorithm>

#include "Core/strict_json.h"
#include "common/saturating.h"

namespace tessal::app {

namespace {

using Json = strict::Json;

// Moves a decoded value into a field and reduces the result to a Status, so each key is one
// if-statement; on failure the field is left as it was.
template <class T>
Status into(T& out, Result<T> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  out = std::move(*got);
  return {};
}

// A required array member whose elements each decode with `decode`; a null
// element fails like any value of the wrong type.
template <class T, class Decode>
Result<std::vector<T>> elements(const Json& array, std::string_view key, Decode decode) {
  // key only labels the error; the first element that fails fails the whole array, so one bad
  // container drops the list.
  std::vector<T> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    auto decoded = decode(element);
    if (!decoded) return fail(wrap("key " + quote(key), decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// nullptr from optArray gives nullopt, kept apart from an empty list; otherwise every element must
// decode.
template <class T, class Decode>
Result<std::optional<std::vector<T>>> optElements(const Json& object, std::string_view key, Decode decode) {
  auto array = strict::optArray(object, key);
  if (!array) return std::unexpected(array.error());
  if (*array == nullptr) return std::nullopt;
  auto out = elements<T>(**array, key, decode);
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

Result<std::string> text(const Json& value) {
  if (!value.is_string()) return fail("expected string");
  return value.get<std::string>();
}

Result<DockerContainer> container(const Json& value) {
  if (!value.is_object()) return fail("expected object");
  DockerContainer out;
  auto names = strict::optArray(value, "Names");
  if (!names) return std::unexpected(names.error());
  // Names is required: optArray accepts its absence, so the missing key is reported here in the
  // same form as other required keys.
  if (*names == nullptr) return fail("missing key \"Names\"");
  if (auto ok = into(out.names, elements<std::string>(**names, "Names", text)); !ok) return std::unexpected(ok.error());
  // The four keys are required; a missing one fails with its name, as the tests show.
  auto texts = strict::strings(value, out,
                               {{"Id", &DockerContainer::id},
                                {"Image", &DockerContainer::image},
                                {"State", &DockerContainer::state},
                                {"Status", &DockerContainer::status}});
  if (!texts) return std::unexpected(texts.error());
  return out;
}

Result<DockerDiskUsage::Volume> volume(const Json& value) {
  if (!value.is_object()) return fail("expected object");
  DockerDiskUsage::Volume out;
  auto usage = strict::optObject(value, "UsageData");
  if (!usage) return std::unexpected(usage.error());
  // UsageData may be absent, but when present its Size is required; it is signed, since the engine
  // may report -1.
  if (*usage != nullptr) {
    auto size = strict::integer<int64_t>(**usage, "Size");
    if (!size) return fail(wrap("key \"UsageData\"", size.error()));
    out.usageData = DockerDiskUsage::Volume::UsageData{*size};
  }
  return out;
}

Result<DockerDiskUsage::BuildCacheRecord> buildCacheRecord(const Json& value) {
  if (!value.is_object()) return fail("expected object");
  auto size = strict::integer<int64_t>(value, "Size");
  if (!size) return std::unexpected(size.error());
  return DockerDiskUsage::BuildCacheRecord{*size};
}

Result<ContainerStats::CPUStats> cpuStats(const Json& value) {
  ContainerStats::CPUStats out;
  auto usage = strict::object(value, "cpu_usage");
  if (!usage) return std::unexpected(usage.error());
  // total_usage is required and read unsigned, so a negative value fails and the full uint64_t
  // range is accepted.
  auto total = strict::unsignedInteger(**usage, "total_usage");
  if (!total) return fail(wrap("key \"cpu_usage\"", total.error()));
  out.cpuUsage.totalUsage = *total;
  if (auto ok = into(out.systemCpuUsage, strict::optUnsigned(value, "system_cpu_usage")); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = into(out.onlineCpus, strict::optUnsigned(value, "online_cpus")); !ok) return std::unexpected(ok.error());
  return out;
}

Result<ContainerStats::MemStats> memStats(const Json& value) {
  ContainerStats::MemStats out;
  // All three memory parts are optional: a stopped container's sample has an empty memory_stats.
  if (auto ok = into(out.usage, strict::optUnsigned(value, "usage")); !ok) return std::unexpected(ok.error());
  if (auto ok = into(out.limit, strict::optUnsigned(value, "limit")); !ok) return std::unexpected(ok.error());
  auto stats = strict::optObject(value, "stats");
  if (!stats) return std::unexpected(stats.error());
  if (*stats != nullptr) {
    // Counters collect in a local map that replaces out.stats only once every one has decoded;
    // each must be unsigned, and its name labels the error.
    std::map<std::string, uint64_t> counters;
    for (const auto& [name, counter] : (*stats)->items()) {
      auto n = strict::unsignedValue(counter, name);
      if (!n) return fail(wrap("key \"stats\"", n.error()));
      counters[name] = *n;
    }
    out.stats = std::move(counters);
  }
  return out;
}

}  // namespace

// Missing lists add nothing. With layers 1000 and volumes of 20, -1 and one without UsageData, the
// sum is 1019; with build-cache records -50 and 30 it is 1030, the -50 counted as 0. saturatingAdd
// holds the sum at the int64_t limit.
int64_t DockerDiskUsage::totalUsedBytes() const {
  int64_t total = layersSize;
  for (const auto& v : volumes.value_or(std::vector<Volume>{})) {
    if (v.usageData) total = saturatingAdd(total, v.usageData->size);
  }
  for (const auto& record : buildCache.value_or(std::vector<BuildCacheRecord>{})) {
    total = saturatingAdd(total, std::max<int64_t>(record.size, 0));
  }
  return total;
}

template <>
Result<std::vector<DockerContainer>> decodeDocker(std::string_view body) {
  // decodeList requires a top-level array; an object gives "expected array".
  return strict::decodeList<DockerContainer>(body, container);
}

template <>
Result<DockerInfo> decodeDocker(std::string_view body) {
  auto doc = strict::parseObject(body);
  if (!doc) return std::unexpected(doc.error());
  DockerInfo out;
  // MemTotal and NCPU are required integers, so 2.5 or "1" fails; DockerRootDir may be absent.
  if (auto ok = into(out.memTotal, strict::integer<int64_t>(*doc, "MemTotal")); !ok) return std::unexpected(ok.error());
  if (auto ok = into(out.ncpu, strict::integer<int64_t>(*doc, "NCPU")); !ok) return std::unexpected(ok.error());
  if (auto ok = into(out.dockerRootDir, strict::optString(*doc, "DockerRootDir")); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

template <>
Result<DockerDiskUsage> decodeDocker(std::string_view body) {
  auto doc = strict::parseObject(body);
  if (!doc) return std::unexpected(doc.error());
  DockerDiskUsage out;
  // LayersSize is required; both lists are optional.
  if (auto ok = into(out.layersSize, strict::integer<int64_t>(*doc, "LayersSize")); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = into(out.volumes, optElements<DockerDiskUsage::Volume>(*doc, "Volumes", volume)); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = into(out.buildCache, optElements<DockerDiskUsage::BuildCacheRecord>(*doc, "BuildCache", buildCacheRecord));
      !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

template <>
Result<ContainerStats> decodeDocker(std::string_view body) {
  auto doc = strict::parseObject(body);
  if (!doc) return std::unexpected(doc.error());
  // Both sections are required objects and are looked up before either is decoded.
  auto cpu = strict::object(*doc, "cpu_stats");
  if (!cpu) return std::unexpected(cpu.error());
  auto memory = strict::object(*doc, "memory_stats");
  if (!memory) return std::unexpected(memory.error());
  ContainerStats out;
  if (auto ok = into(out.cpuStats, cpuStats(**cpu)); !ok) return fail(wrap("key \"cpu_stats\"", ok.error()));
  if (auto ok = into(out.memoryStats, memStats(**memory)); !ok) return fail(wrap("key \"memory_stats\"", ok.error()));
  return out;
}

}  // namespace tessal::app
