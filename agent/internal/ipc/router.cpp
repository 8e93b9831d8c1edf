/*
 * Matches a request target against registered patterns and runs the chosen handler. add splits
 * each pattern into segments once and marks admin routes by prefix. serve wraps dispatch with an
 * out-of-memory guard and a debug log line. dispatch fills the Request's path, rawQuery and params
 * before calling the handler, and routes are scanned in registration order on every request.
 */
#include "agent/internal/ipc/router.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <set>

#include "agent/internal/ipc/reply.h"

namespace tessal::ipc {
namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives {a, b}, "/" gives {""} and "/a/"
// gives {a, ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParameter(std::string_view segment) {
  // "{}" is too short to be a parameter, so it is matched literally.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  for (auto segment : splitPath(pattern)) {
    if (isParameter(segment)) ++route.parameters;
    route.segments.emplace_back(segment);
  }
  // Judged on the raw pattern text, so every pattern under the prefix is gated by adminAccess in
  // dispatch.
  route.admin = pattern.starts_with(kAdminPrefix);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

Response Router::serve(Request& req) const {
  auto start = std::chrono::steady_clock::now();
  Response res;
  // A request whose handling runs out of memory fails alone; the agent and
  // the other requests go on.
  try {
    res = dispatch(req);
  } catch (const std::bad_alloc&) {
    res = writeErr(500, "out of memory");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (log_.enabled(logging::LevelDebug)) {
    // Falls back to the escaped path when it does not decode.
    auto decoded = percentDecode(req.path, false);
    log_.debug("ipc", {{"method", req.method},
                       {"path", decoded ? *decoded : req.path},
                       {"status", res.status},
                       {"dur_ms", static_cast<int64_t>(ms.count())}});
  }
  return res;
}

Response Router::dispatch(Request& req) const {
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));

  std::vector<std::string> segments;
  // Segments are decoded before matching, so "/v1/%61" matches a literal pattern segment "a", and
  // parameters receive decoded text.
  for (auto raw : splitPath(req.path)) {
    auto decoded = percentDecode(raw, false);
    if (!decoded) return writePlain(400, "400 Bad Request: invalid URL escape");
    segments.push_back(std::move(*decoded));
  }

  // Among the patterns that match the path, literal segments win over
  // parameters; the method picks among those.
  const Route* best = nullptr;
  std::set<std::string> allowed;
  int fewestParameters = -1;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      match = isParameter(route.segments[i]) || route.segments[i] == segments[i];
    }
    if (!match) continue;
    // A match with fewer parameters restarts the candidate set: given GET /items/{id} and GET
    // /items/new, the path /items/new ends up with only the literal route.
    if (fewestParameters < 0 || route.parameters < fewestParameters) {
      fewestParameters = route.parameters;
      allowed.clear();
      best = nullptr;
    }
    if (route.parameters != fewestParameters) continue;
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool methodMatches = route.method == req.method || (route.method == "GET" && req.method == "HEAD");
    // The first route in registration order whose method matches wins; GET routes also answer
    // HEAD.
    if (methodMatches && best == nullptr) best = &route;
  }
  // No pattern matched the shape of the path at all.
  if (allowed.empty()) return writePlain(404, "404 page not found");
  if (best == nullptr) {
    Response res = writePlain(405, "Method Not Allowed");
    std::string allow;
    // The set is sorted, so Allow reads e.g. "GET, HEAD, POST".
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.emplace_back("Allow", allow);
    return res;
  }

  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = best->segments[i];
    if (isParameter(s)) req.params[s.substr(1, s.size() - 2)] = segments[i];
  }
  // The admin check comes after routing, so an unknown path still gets 404 and a wrong method 405
  // before any refusal.
  if (best->admin && !req.adminAccess) {
    log_.debug("ipc admin refused", {{"path", req.path}, {"err", req.adminAccess.error()}});
    return writeErr(403, kAdminRefused);
  }
  return best->handler(req);
}

}  // namespace tessal::ipc
