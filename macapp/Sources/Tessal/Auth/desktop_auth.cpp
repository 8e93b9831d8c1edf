/*
 * Supplies the browser sign-in's PKCE pieces and checks its callback URL. The verifier and state
 * are random bytes from libsodium, encoded as base64url, and the challenge is the base64url
 * SHA-256 of the verifier text. parseCallback splits the URL by hand into scheme, authority, path
 * and query, then checks four things: the lower-cased scheme, the characters allowed in the URL,
 * the route built from host and path, and the first code, state and fp query items.
 */
#include "Auth/desktop_auth.h"

#include <sodium.h>

#include <QByteArray>
#include <cctype>

#include <array>
#include <map>
#include <vector>

#include "common/base64.h"

namespace tessal::app::DesktopAuth {

namespace {

std::string base64url(const unsigned char* bytes, size_t size) {
  return encodeBase64Url(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// Random bytes may only be drawn after sodium_init succeeds. The raw buffer is zeroed once it is
// encoded, while the returned text still carries those bytes.
std::optional<std::string> randomText(size_t bytes) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  std::string text = base64url(buffer.data(), buffer.size());
  sodium_memzero(buffer.data(), buffer.size());
  return text;
}

// Percent-decodes with Qt. "+" is left as is, and a malformed "%" never gets this far because
// splittable rejects it first.
std::string decode(std::string_view text) {
  return QByteArray::fromPercentEncoding(QByteArray(text.data(), static_cast<qsizetype>(text.size()))).toStdString();
}

// RFC 3986 appendix B, without the fragment.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

Parts split(std::string_view url) {
  Parts parts;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t colon = url.find_first_of(":/?");
  if (colon != std::string_view::npos && url[colon] == ':' && colon > 0) {
    parts.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    size_t end = url.find_first_of("/?");
    parts.authority = url.substr(0, end);
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  // A "?" with nothing after it still gives a present but empty query.
  size_t question = url.find('?');
  parts.path = url.substr(0, question);
  if (question != std::string_view::npos) parts.query = url.substr(question + 1);
  return parts;
}

// The host of an authority: without user information and port.
std::string_view hostOf(std::string_view authority) {
  // User info is cut at the last "@". A port is cut at the last ":" unless a "]" follows it, so
  // "[::1]" keeps its colons.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return authority;
}

// What a URL parser refuses: controls, spaces and other characters outside
// URLs, and "%" not followed by two hex digits.
bool splittable(std::string_view url) {
  // Checks every byte of the URL, including the cut-off fragment. "%4" at the end or "%zz" fails
  // the two-hex-digit test.
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
      return false;
    }
  }
  return true;
}

// Folds pairs in one pass, so "///" becomes "//", not "/", and then fails the route check.
std::string foldDoubleSlashes(const std::string& route) {
  std::string out;
  for (size_t i = 0; i < route.size(); ++i) {
    out += route[i];
    if (route[i] == '/' && i + 1 < route.size() && route[i + 1] == '/') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> makeVerifier() { return randomText(32); }
std::optional<std::string> makeState() { return randomText(16); }

std::string challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // Hashes the verifier's characters exactly as given, not its decoded bytes.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

std::optional<Callback> parseCallback(std::string_view url) {
  Parts parts = split(url);
  if (!parts.scheme) return std::nullopt;
  std::string scheme(*parts.scheme);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "tessal") return std::nullopt;
  if (!splittable(url)) return std::nullopt;

  std::string route;
  if (parts.authority) route = "/" + decode(hostOf(*parts.authority));
  if (foldDoubleSlashes(route + decode(parts.path)) != "/auth/callback") return std::nullopt;

  // The first item of each name; an item without "=" has no value.
  std::map<std::string, std::optional<std::string>> items;
  std::string_view query = parts.query.value_or("");
  // The loop runs only when a query exists. An empty query yields one item whose name is empty.
  while (parts.query) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = decode(item.substr(eq + 1));
    // try_emplace keeps the first item of each name, so "code=a&code=b" gives "a".
    items.try_emplace(decode(item.substr(0, eq)), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  auto valueOf = [&](const char* name) -> std::optional<std::string> {
    auto it = items.find(name);
    // A present item without "=" gives nullopt, the same as a missing item.
    return it == items.end() ? std::nullopt : it->second;
  };
  auto code = valueOf("code");
  auto state = valueOf("state");
  if (!code || code->empty() || !state || state->empty()) return std::nullopt;
  // fp is the first "fp" item as found: nullopt if that item lacks "=", possibly an empty string
  // otherwise.
  return Callback{std::move(*code), std::move(*state), valueOf("fp")};
}

}  // namespace tessal::app::DesktopAuth
