/*
 * Parses --uid and PKEXEC_UID as whole decimal uids. It fails on the first that does not parse,
 * then on two that differ, and otherwise returns the one given.
 */
#include "macapp/Sources/TessalHelperInstall/caller_uid.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace tessal::helperinstall {
namespace {

Result<uid_t> parseUid(std::string_view source, std::string_view text) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // 4294967295 is the "no uid" value of chown and setreuid.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == 4294967295u) {
    return fail(fmt::format("{} is not a uid: {}", source, quote(text)));
  }
  return uid;
}

}  // namespace

Result<uid_t> callerUid(std::optional<std::string_view> flagUid, std::optional<std::string_view> pkexecUid) {
  if (!flagUid && !pkexecUid) return fail("no caller uid (run through pkexec or pass --uid)");
  std::optional<uid_t> fromFlag, fromPkexec;
  if (flagUid) {
    auto uid = parseUid("--uid", *flagUid);
    if (!uid) return uid;
    fromFlag = *uid;
  }
  if (pkexecUid) {
    auto uid = parseUid("PKEXEC_UID", *pkexecUid);
    if (!uid) return uid;
    fromPkexec = *uid;
  }
  if (fromFlag && fromPkexec && *fromFlag != *fromPkexec) {
    return fail(fmt::format("--uid {} and PKEXEC_UID {} name different users", *fromFlag, *fromPkexec));
  }
  // Here either both values agree or only one is set, so either branch names the same user.
  return fromPkexec ? *fromPkexec : *fromFlag;
}

}  // namespace tessal::helperinstall
