/*
 * Keeps this Mac's enrolment in two parts: the WireGuard private key in the secret store and the
 * other fields in a JSON file in the app folder. load decodes the file strictly and then adds the
 * key; save writes the key before the file; clear removes the key, then the file. Failures are
 * swallowed, so they show only as a missing enrolment on the next load.
 */
#include "Models/enrollment_store.h"

#include "Core/strict_json.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/read_file.h"

namespace tessal::app {

namespace {

using Json = nlohmann::ordered_json;

// Returns nothing unless the text is a JSON object with all five string members and an integer
// "serverPort"; wgPrivateKey stays empty for load to fill in.
std::optional<MacEnrollment> decodeFile(std::string_view text) {
  auto json = strict::parseObject(text);
  if (!json) return std::nullopt;
  MacEnrollment out;
  auto texts = strict::strings(*json, out, {{"deviceId", &MacEnrollment::deviceId}, {"name", &MacEnrollment::name},
                                           {"wgAddress", &MacEnrollment::wgAddress},
                                           {"serverPublicKey", &MacEnrollment::serverPublicKey},
                                           {"serverEndpoint", &MacEnrollment::serverEndpoint}});
  if (!texts) return std::nullopt;
  // Only a JSON integer passes here, so a port saved as "51820" text makes the whole file
  // unreadable.
  auto port = strict::integer<int64_t>(*json, "serverPort");
  if (!port) return std::nullopt;
  out.serverPort = *port;
  return out;
}

}  // namespace

std::optional<MacEnrollment> EnrollmentStore::load() {
  auto folder = places_.ensureAppFolder();
  if (!folder) return std::nullopt;
  auto text = readFile((*folder / kFileName).string());
  if (!text) return std::nullopt;
  auto enrollment = decodeFile(*text);
  if (!enrollment) return std::nullopt;
  auto key = secrets_.get(kService, kKeyAccount);
  // Both a failed read and a missing item count as no enrolment, so a file without its key is
  // never returned.
  if (!key || !*key) return std::nullopt;
  enrollment->wgPrivateKey = std::move(**key);
  return enrollment;
}

void EnrollmentStore::save(const MacEnrollment& enrollment) {
  auto folder = places_.ensureAppFolder();
  if (!folder) return;
  // Because the key is written first, a failed key write returns before any file is written.
  if (!secrets_.set(kService, kKeyAccount, enrollment.wgPrivateKey)) return;
  Json file;
  file["deviceId"] = enrollment.deviceId;
  file["name"] = enrollment.name;
  file["wgAddress"] = enrollment.wgAddress;
  file["serverPublicKey"] = enrollment.serverPublicKey;
  file["serverEndpoint"] = enrollment.serverEndpoint;
  // Stored as a JSON number so that decodeFile's integer check accepts it on the next load.
  file["serverPort"] = enrollment.serverPort;
  (void)writeFileAtomic(*folder / kFileName, json::encode(file), 0600);
}

void EnrollmentStore::clear() {
  (void)secrets_.remove(kService, kKeyAccount);
  auto folder = places_.ensureAppFolder();
  if (!folder) return;
  std::error_code ignored;
  // The error_code overload keeps a missing file from throwing, so clearing twice is harmless.
  std::filesystem::remove(*folder / kFileName, ignored);
}

}  // namespace tessal::app
