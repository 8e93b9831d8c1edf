/*
 * Lexical confinement: safeJoin places a request path under a root and rejects results outside it,
 * and relTo maps a path back to its root-relative form.
 */
#include "agent/internal/files/confine.h"

#include "common/cleanpath.h"

namespace tessal::files {

Result<std::string> safeJoin(std::string_view root, std::string_view relative) {
  const std::string cleanRoot = cleanPath(root);
  const std::string inside = cleanPath("/" + std::string(relative));
  const std::string joined = cleanPath(cleanRoot + inside);
  if (withinDir(cleanRoot, joined)) return joined;
  return fail("path escapes root");
}

std::string relTo(std::string_view root, std::string_view path) {
  const std::string cleanRoot = cleanPath(root);
  const std::string cleanTarget = cleanPath(path);
  // With root "/srv/www" the prefix is "/srv/www/", so "/srv/www/a/b" gives "a/b" and the root
  // itself gives "".
  const std::string prefix = cleanRoot == "/" ? cleanRoot : cleanRoot + "/";
  if (!cleanTarget.starts_with(prefix)) return "";
  return cleanTarget.substr(prefix.size());
}

}  // namespace tessal::files
