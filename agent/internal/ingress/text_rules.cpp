/*
 * Stateless checks and escapes for text written into the Caddyfile. Domains, app paths and
 * upstream targets are matched against RE2 patterns that are compiled once as function-local
 * statics; escape, sanitize and isQuotable work byte by byte.
 */
#include "agent/internal/ingress/text_rules.h"

#include <re2/re2.h>

#include "common/trim_space.h"

namespace tessal::ingress {

bool isValidDomain(std::string_view name) {
  static const RE2 pattern(
      R"(^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  // The pattern needs at least one dot, so "localhost" fails and "a.b" passes; the size check caps
  // the whole name at 253 bytes.
  return name.size() <= 253 && RE2::FullMatch(name, pattern);
}

std::string sanitizeAppPath(std::string_view path) {
  static const RE2 pattern(R"(^/(?:[A-Za-z0-9._~-][A-Za-z0-9._~/-]*)?$)");
  // Examples: "/" and "/app/x" are returned as they are, while "//x", "/a b" and "app" all give
  // "".
  if (path.empty() || path.size() > 512 || path.starts_with("//")) return "";
  if (!RE2::FullMatch(path, pattern)) return "";
  return std::string(path);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Both characters are escaped in one pass, so a quote is never escaped twice: a\" becomes
    // a\\\".
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string sanitize(std::string_view output) {
  std::string kept;
  for (char c : output) {
    // Every byte outside 0x20-0x7E except line feed is dropped, tabs and carriage returns
    // included, before trimming.
    if ((c >= ' ' && c <= '~') || c == '\n') kept += c;
  }
  return std::string(trimSpace(kept));
}

bool isSafeUpstreamTarget(std::string_view target) {
  static const RE2 pattern(R"(^[A-Za-z0-9._-]+:([0-9]{1,5})$)");
  std::string port;
  if (!RE2::FullMatch(target, pattern, &port)) return false;
  // The pattern allows at most five digits, so stoi cannot overflow; "x:0" and "x:70000" fail the
  // range check.
  int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

bool isQuotable(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '{' || c == '}') return false;
  }
  return true;
}

}  // namespace tessal::ingress
