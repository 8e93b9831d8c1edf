// Image operations of the driver: pull when missing (with progress and the
// disk floor), digest verification, the image's run user and clean-up.
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>

#include "agent/internal/diskcheck/diskcheck.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/image_user.h"
#include "agent/internal/runtime/container/pull_stream.h"
#include "common/trim_space.h"
#include "common/json.h"

namespace tessal::container {
namespace {

// Error answers of a pull are short; this bounds what we keep of a stream.
constexpr size_t kPullErrorBodyLimit = 1 << 20;

// The image reference is escaped as one path segment of the inspection target.
std::string imagePath(std::string_view image) {
  return "/images/" + unixhttp::escapePathSegment(image) + "/json";
}

// Whether a registry can give the image back: its inspection lists a
// registry digest. An image built, imported or loaded here has none.
bool namesARegistryDigest(std::string_view inspection) {
  // A parse failure, a non-object, or a missing, null or empty RepoDigests all count as no digest,
  // so the image is kept.
  auto doc = json::parse(inspection);
  if (!doc || !doc->is_object()) return false;
  auto digests = json::getStringArray(*doc, "RepoDigests");
  return digests && digests->has_value() && !(*digests)->empty();
}

}  // namespace

Status Driver::PullImage(std::stop_token stop, std::string_view image) {
  // No instance id and a floor of 0 bytes, so no free-space check can refuse the pull.
  return pullIfMissing(std::move(stop), "", image, 0);
}

Status Driver::PullImageFor(std::stop_token stop, std::string_view instanceId, std::string_view image) {
  return pullIfMissing(std::move(stop), instanceId, image, 0);
}

Status Driver::pullIfMissing(std::stop_token stop, std::string_view instanceId, std::string_view image,
                             uint64_t requiredBytes) {
  unixhttp::Request inspect;
  inspect.target = imagePath(image);
  auto present = engine_.send(inspect, stop);
  if (!present) return fail(present.error());
  // An image already present returns at once, without any pull, disk check or digest verification.
  if (present->status == 200) return {};

  // The free-space check runs only when a pull is needed.
  if (auto room = diskcheck::EnsureFreeAtLeast(dataRoot_, requiredBytes); !room) return room;

  unixhttp::Request pull;
  pull.method = "POST";
  pull.target = "/images/create?" + unixhttp::buildQuery({{"fromImage", std::string(image)}});
  pull.headers.emplace_back("X-Registry-Auth", "");
  PullProgress reader(std::string(instanceId), std::string(image), progress(), log_);
  std::string head;  // the start of the answer, for an error status
  auto response = engine_.sendStreaming(
      pull,
      [&](std::string_view piece) {
        // At most kPullErrorBodyLimit (1,048,576) bytes are kept. With 1,048,000 already held, a
        // 1,000-byte piece adds only 576 more.
        if (head.size() < kPullErrorBodyLimit) head.append(piece.substr(0, kPullErrorBodyLimit - head.size()));
        // Every piece reaches the progress reader, whether or not it is kept in head.
        reader.feed(piece);
      },
      stop);
  if (!response) return fail(response.error());
  if (response->status >= 300) return fail(engineAnswer(fmt::format("pull failed: {} {}", response->status, head)));
  // The reader is finished only after a successful status. An error return skips it.
  reader.finish();
  // A fresh pull is then checked against any pinned digest in the reference.
  return verifyPulledDigest(stop, image);
}

Status Driver::verifyPulledDigest(std::stop_token stop, std::string_view image) {
  // Only references pinned with "@sha256:" are verified. `want` is the part after "@", such as
  // "sha256:…".
  size_t at = image.find("@sha256:");
  if (at == std::string_view::npos) return {};
  std::string_view want = image.substr(at + 1);

  unixhttp::Request inspect;
  inspect.target = imagePath(image);
  auto response = engine_.send(inspect, std::move(stop));
  if (!response) return fail(wrap("verify digest: inspect", response.error()));
  if (response->status != 200) {
    return fail(engineAnswer(fmt::format("verify digest: inspect {}: {}", response->status, response->body)));
  }
  auto doc = json::parse(response->body);
  if (!doc) return fail(wrap("verify digest: decode", doc.error()));
  if (auto ok = json::expectObject(*doc, "container.imageInspect"); !ok) {
    return fail(wrap("verify digest: decode", ok.error()));
  }
  auto digests = json::getStringArray(*doc, "RepoDigests");
  if (!digests) return fail(wrap("verify digest: decode", digests.error()));
  // Each entry has the form "repo@digest", and only the part after its first "@" is compared. A
  // null or missing list matches nothing and fails.
  for (const std::string& entry : digests->value_or(std::vector<std::string>{})) {
    size_t sep = entry.find('@');
    if (sep != std::string::npos && std::string_view(entry).substr(sep + 1) == want) return {};
  }
  return fail(fmt::format("verify digest: pulled image {} does not report expected digest {}", quote(image), want));
}

std::optional<uint32_t> Driver::imageRunUID(std::stop_token stop, std::string_view image) {
  unixhttp::Request inspect;
  inspect.target = imagePath(image);
  auto response = engine_.send(inspect, std::move(stop));
  // Any transport, status or decode failure gives nullopt, which makes prepareBindDir leave the
  // directory world-writable.
  if (!response || response->status != 200) return std::nullopt;
  auto doc = json::parse(response->body);
  if (!doc || !json::expectObject(*doc, "container.imageInspect")) return std::nullopt;
  auto config = json::getObject(*doc, "Config");
  if (!config) return std::nullopt;
  std::string user;
  // A null or absent Config leaves the user empty, and that empty user still goes to
  // uidFromImageUser.
  if (*config != nullptr) {
    auto text = json::getString(**config, "User");
    if (!text) return std::nullopt;
    user = text->value_or("");
  }
  return uidFromImageUser(user);
}

void Driver::reclaimImage(std::stop_token stop, std::string_view imageId) {
  // An empty id comes from an old container that had no ImageID, so nothing is inspected.
  if (imageId.empty()) return;
  unixhttp::Request inspect;
  inspect.target = imagePath(imageId);
  auto found = engine_.send(inspect, stop);
  if (!found || found->status != 200) {
    // Gone already, or unknown: nothing to decide on, nothing deleted.
    if (!found) log_.debug("image cleanup: inspect failed", {{"image", imageId}, {"err", found.error()}});
    return;
  }
  // An image with no registry digest is kept, because deleting it could not be undone by a pull.
  if (!namesARegistryDigest(found->body)) {
    log_.info("kept image no registry holds", {{"image", imageId}});
    return;
  }

  unixhttp::Request request;
  request.method = "DELETE";
  request.target = "/images/" + unixhttp::escapePathSegment(imageId);
  auto response = engine_.send(request, std::move(stop));
  if (!response) {
    log_.debug("image cleanup: delete failed", {{"image", imageId}, {"err", response.error()}});
    return;
  }
  // A 404 means the image was already gone, so it is not logged. A 409 means another container
  // still uses it.
  switch (response->status) {
    case 200:
      log_.info("reclaimed orphaned image", {{"image", imageId}});
      break;
    case 404:
      break;
    case 409:
      log_.debug("kept image still referenced elsewhere", {{"image", imageId}});
      break;
    default:
      log_.warn("image cleanup: unexpected status",
                {{"image", imageId}, {"status", response->status}, {"body", trimSpace(response->body)}});
  }
}

}  // namespace tessal::container
