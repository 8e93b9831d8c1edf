/*
 * Decodes hosting instance records and derives a health value and a short display name from them.
 * Decoding reads required strings, optional strings and an optional list of service statuses,
 * stopping at the first wrong type. health applies ordered rules to the desired and observed
 * states and then the services; shortName drops a short suffix after the template id, counting
 * grapheme clusters with QTextBoundaryFinder.
 */
#include "Models/hosting_instance.h"

#include <QChar>
#include <QString>
#include <QTextBoundaryFinder>

#include "Core/strict_json.h"

namespace tessal::app {

namespace {

using Json = nlohmann::ordered_json;
using Health = HostingInstance::Health;

// All four fields are optional, so "{}" decodes to an all-none status; a non-object element fails
// the whole instance.
Result<HostingInstance::ServiceStatus> decodeServiceStatus(const Json& json) {
  if (!json.is_object()) return fail("service status: expected object");
  using ServiceStatus = HostingInstance::ServiceStatus;
  ServiceStatus status;
  auto read = strict::optStrings(json, status, {{"service", &ServiceStatus::service}, {"name", &ServiceStatus::name},
                                                {"state", &ServiceStatus::state}, {"health", &ServiceStatus::health}});
  if (!read) return std::unexpected(read.error());
  return status;
}

// Whether every user-perceived character of text after its first is a
// letter or a number, and there are at most limit of them in all.
bool shortSuffix(const QString& text, int limit) {
  // Grapheme mode counts user-perceived characters, so "e" followed by U+0301 counts once.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype start = 0;
  // toNextBoundary returns -1 past the end; each pass covers the character from start to end.
  for (qsizetype end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
    // The count includes the leading "-", so a limit of 6 allows the dash plus five more.
    if (++count > limit) return false;
    // The first character is skipped here; the caller has already checked it is "-".
    if (count > 1) {
      // A surrogate pair is combined so a character outside the basic plane is judged by its real
      // code point; later code points of the same character, such as combining marks, are not
      // checked.
      char32_t first = text.at(start).isHighSurrogate() && start + 1 < text.size()
                           ? QChar::surrogateToUcs4(text.at(start), text.at(start + 1))
                           : text.at(start).unicode();
      if (!QChar::isLetterOrNumber(first)) return false;
    }
    start = end;
  }
  return true;
}

}  // namespace

Health HostingInstance::health() const {
  // Error is checked first, so desired "stopped" with observed "error" still reports error; an
  // absent observed state never equals "error".
  if (desiredState == "error" || observedState == "error") return Health::error;
  if (desiredState == "stopped") return Health::stopped;
  // Reached only when desired is neither "error" nor "stopped".
  if (!observedState) return Health::settingUp;
  if (*observedState == "stopped") return Health::stopped;
  // The comparison is exact and case-sensitive, so "Installed" still counts as setting up.
  if (*observedState != "installed") return Health::settingUp;
  if (servicesStatus) {
    for (const auto& service : *servicesStatus) {
      // Services are consulted only once the instance is observed "installed"; a missing health or
      // any other value does not count.
      if (service.health == "unhealthy") return Health::error;
    }
  }
  return Health::running;
}

std::string HostingInstance::shortName() const {
  // An id equal to the template id, or not starting with it, is shown unchanged.
  if (instanceId == templateId || !instanceId.starts_with(templateId)) return instanceId;
  const QString whole = QString::fromStdString(instanceId);
  const QString rest = QString::fromStdString(instanceId.substr(templateId.size()));
  // The template id must end on a character boundary ("blog" is no prefix
  // of "blog" + U+0301).
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, whole);
  // whole.size() - rest.size() is the UTF-16 index where the suffix begins: for "blog-a1", 7 - 3 =
  // 4.
  boundaries.setPosition(whole.size() - rest.size());
  if (!boundaries.isAtBoundary()) return instanceId;
  // For "blog-a1b2c" the suffix "-a1b2c" is six characters, giving "blog"; "blog-a1b2c3" is seven
  // and stays whole; "blog-" alone gives "blog".
  if (!rest.startsWith('-') || !shortSuffix(rest, 6)) return instanceId;
  return templateId;
}

Result<HostingInstance> decodeHostingInstance(const Json& json) {
  if (!json.is_object()) return fail("instance: expected object");
  HostingInstance out;
  // All five keys are required strings; the first missing or mistyped one fails the record.
  auto required = strict::strings(json, out, {{"id", &HostingInstance::id},
                                              {"instance_id", &HostingInstance::instanceId},
                                              {"template_id", &HostingInstance::templateId},
                                              {"desired_state", &HostingInstance::desiredState},
                                              {"created_at", &HostingInstance::createdAt}});
  if (!required) return std::unexpected(required.error());
  auto optional = strict::optStrings(json, out, {{"version", &HostingInstance::version},
                                                 {"observed_state", &HostingInstance::observedState},
                                                 {"runtime_type", &HostingInstance::runtimeType}});
  if (!optional) return std::unexpected(optional.error());
  // A missing or null "services_status" leaves servicesStatus as none, which differs from a
  // present empty list.
  auto services = strict::optArray(json, "services_status");
  if (!services) return std::unexpected(services.error());
  if (*services) {
    out.servicesStatus.emplace();
    out.servicesStatus->reserve((*services)->size());
    for (const auto& element : **services) {
      auto status = decodeServiceStatus(element);
      // One bad element fails the whole instance rather than being skipped.
      if (!status) return std::unexpected(status.error());
      out.servicesStatus->push_back(std::move(*status));
    }
  }
  return out;
}

}  // namespace tessal::app
