/*
 * Turns a backend base URL into the device websocket URL, checks that a websocket URL sends its
 * token in clear only to a loopback host, and hides the token for logging. All three parse with
 * httpclient::parseUrl, split the target into path and query, edit the query as an ordered list of
 * name/value pairs in the manner of Go's url.Values, and rebuild the text with assemble, so a
 * built URL and its redacted form are written the same way.
 */
#include "agent/internal/api/ws_url.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ascii_lower.h"
#include "common/httpclient.h"
#include "common/unixhttp.h"

namespace tessal::api {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Decodes one side of a query pair: "%41" becomes "A" and "+" becomes a space; a "%" without two
// hex digits after it makes the whole part invalid, so parseQuery drops that pair.
std::optional<std::string> unescapeQueryPart(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Go's URL.Query: the pairs in order, unescaped; malformed pairs (bad
// escapes, semicolons) are skipped.
Params parseQuery(std::string_view rawQuery) {
  Params out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Empty pieces, such as the one between "&&", and pieces holding ";" are skipped rather than
    // kept as empty names.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQueryPart(pair.substr(0, eq));
    // With no "=" the value is empty, so "a" yields the pair ("a", "").
    auto value = unescapeQueryPart(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Go's Values.Set: drops every value of the name, then adds this one.
void setParam(Params& params, const std::string& name, std::string value) {
  std::erase_if(params, [&](const auto& p) { return p.first == name; });
  params.emplace_back(name, std::move(value));
}

// The URL's path and query, split.
std::pair<std::string_view, std::string_view> splitTarget(const httpclient::Url& u) {
  std::string_view target = u.target;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string assemble(std::string_view scheme, const httpclient::Url& u, std::string_view path, Params params) {
  std::string out = fmt::format("{}://{}{}", scheme, u.authority, path);
  // The query is written only when some pair exists, so an empty list leaves no trailing "?".
  if (!params.empty()) out += "?" + unixhttp::buildQuery(std::move(params));
  return out;
}

}  // namespace

Result<std::string> buildWSURL(std::string_view baseUrl, std::string_view token) {
  auto u = httpclient::parseUrl(baseUrl);
  if (!u) return fail(wrap("parse base url", u.error()));
  std::string scheme;
  if (u->scheme == "http" || u->scheme == "ws") {
    scheme = "ws";
  } else if (u->scheme == "https" || u->scheme == "wss") {
    scheme = "wss";
  } else {
    return fail(fmt::format("unsupported scheme {}", quote(baseUrl.substr(0, u->scheme.size()))));
  }
  // Without an authority ("http:x") there is no base path to keep.
  auto [path, query] = u->authority.empty() ? std::pair<std::string_view, std::string_view>{} : splitTarget(*u);
  while (path.ends_with('/')) path.remove_suffix(1);

  Params params = parseQuery(query);
  // Set replaces any value the base query already had, so "EIO=3&token=old" in the base becomes
  // EIO=4 and the new token, while other names stay.
  setParam(params, "EIO", "4");
  setParam(params, "transport", "websocket");
  if (!token.empty()) setParam(params, "token", std::string(token));
  return assemble(scheme, *u, std::string(path) + "/ws/devices/", std::move(params));
}

Status assertSecureWSTarget(std::string_view wsUrl) {
  auto u = httpclient::parseUrl(wsUrl);
  if (!u) return fail(wrap("parse ws url", u.error()));
  // Only wss passes whatever the host; every other scheme, ws included, passes only for a host
  // isLoopbackHost accepts.
  if (u->scheme == "wss" || httpclient::isLoopbackHost(u->host)) return {};
  // The host is lower-cased for the message.
  return fail(fmt::format("refusing plaintext ws:// to remote host {} (use https/wss)", quote(asciiLower(u->host))));
}

std::string redactToken(std::string_view wsUrl) {
  auto u = httpclient::parseUrl(wsUrl);
  if (!u) return {};
  auto [path, query] = splitTarget(*u);
  Params params = parseQuery(query);
  auto token = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "token"; });
  // An empty token stays as it is since it reveals nothing; any other value is replaced whatever
  // its escapes.
  if (token != params.end() && !token->second.empty()) setParam(params, "token", "REDACTED");
  // The path is kept as parsed and the query is rebuilt through assemble, with only the token
  // changed.
  return assemble(u->scheme, *u, path, std::move(params));
}

}  // namespace tessal::api
