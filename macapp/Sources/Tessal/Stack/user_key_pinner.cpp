/*
 * Keeps the account's OpenSSH public key as a file in a keys folder under the agent's data folder.
 * pin creates that folder and replaces one fixed file with the trimmed key line; hasPinnedKey
 * looks for any ".pub" entry there; unpinAll deletes the folder. fingerprint trims its input the
 * same way pin does and hashes the decoded base64 key blob of an ed25519 line, so a line read back
 * from the file gives the same fingerprint as the text handed to pin.
 */
#include "Stack/user_key_pinner.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <ranges>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/trim_space.h"

namespace tessal::app::UserKeyPinner {
namespace {

constexpr std::string_view kKeyFile = "default.pub";

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  // Splits on single spaces and drops the empty pieces that runs of spaces leave, so "  a   b "
  // gives "a" and "b"; a tab is not a separator.
  for (auto part : text | std::views::split(' ')) {
    if (!part.empty()) out.emplace_back(part.begin(), part.end());
  }
  return out;
}

}  // namespace

std::filesystem::path keysDirectory(const Places& places) { return places.agentDataFolder() / "user-keys.d"; }

bool hasPinnedKey(const Places& places) {
  std::error_code ec;
  std::filesystem::directory_iterator it(keysDirectory(places), ec);
  // Stops at the first match and checks only the name, so any entry ending in ".pub" counts, a
  // folder too.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".pub")) return true;
  }
  return false;
}

Status pin(const Places& places, std::string_view openSshPublicKey) {
  std::filesystem::path folder = keysDirectory(places);
  if (auto made = makeDirs(folder.string(), 0700); !made) return made;
  std::string text(trimSpace(openSshPublicKey));
  text += '\n';
  std::filesystem::path file = folder / kKeyFile;
  if (auto written = writeFileAtomic(file, text, 0600); !written) return written;
  // chmod is not subject to the umask, so the file ends at exactly 0600.
  if (::chmod(file.c_str(), 0600) != 0) return fail(osError("chmod", file.string(), errno));
  return {};
}

void unpinAll(const Places& places) {
  std::error_code ignored;
  std::filesystem::remove_all(keysDirectory(places), ignored);
}

std::optional<std::string> fingerprint(std::string_view openSshPublicKey) {
  // Ends trimmed as pin trims them: a line read from a file ends in a line feed.
  auto parts = fields(trimSpace(openSshPublicKey));
  // Only the type word and the blob are used: a third field, the comment, is ignored, and fewer
  // than two fields is no key.
  if (parts.size() < 2 || parts[0] != "ssh-ed25519") return std::nullopt;
  // Strict standard base64: padding where due, no other character, unused
  // trailing bits zero.
  auto blob = decodeBase64(parts[1]);
  if (!blob) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob->data()), blob->size());
  return "SHA256:" + encodeBase64Unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tessal::app::UserKeyPinner
