#pragma once
// One local API request as the handlers see it, and the reply they build.
// The connection fills a Request from the wire; tests fill one by hand.

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::ipc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads at most `limit` bytes of the request body (fewer when the body ends
// first). Errors are the transport's.
using BodyReader = std::function<Result<std::string>(size_t limit)>;

inline constexpr size_t kUnlimitedBody = std::numeric_limits<size_t>::max();

struct Request {
  std::string method;
  std::string target;  // as sent: escaped path and query
  Headers headers;
  BodyReader readBody;
  // Whether the peer may use the administrative routes, judged when the
  // connection was accepted; the error says why not.
  Status adminAccess = fail("peer not judged");

  // Filled by the router: the escaped path, the raw query and the decoded
  // values of the pattern's {name} segments.
  std::string path;
  std::string rawQuery;
  std::map<std::string, std::string, std::less<>> params;

  // First header with this name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // First value of the query parameter, decoded ("+" is a space), or "".
  std::string query(std::string_view name) const;
  // A path parameter of the route's pattern, or "".
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  Headers headers;  // beyond Content-Type and Content-Length
  std::string body;
};

// Percent-decoding of a path (plusIsSpace false) or a query part; nullopt
// when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace tessal::ipc
