#pragma once
// The local API's request router: routes of a method and a path pattern whose
// {name} segments each match one path segment (handed to the handler
// percent-decoded). Every route under "/v1/admin/" sits behind the
// administrative guard. A path that no pattern matches gets a plain-text 404;
// a path that matches with another method a plain-text 405 with an "Allow"
// header. A GET route also answers HEAD. Each request is logged at debug
// level ("ipc" with method, path, status, dur_ms). A request whose handling
// runs out of memory is answered 500 {"error": "out of memory"}.
//
// Routes are added before serving starts; serve() is then called from many
// connection threads at once.

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/ipc/request.h"
#include "agent/internal/logging/logger.h"

namespace tessal::ipc {

using Handler = std::function<Response(Request&)>;

inline constexpr std::string_view kAdminPrefix = "/v1/admin/";

// Answer of the guard, in the JSON error form with 403.
inline constexpr std::string_view kAdminRefused =
    "forbidden: the admin API is limited to the agent's user and root in the agent's own pid namespace";

class Router {
 public:
  explicit Router(logging::Logger log) : log_(std::move(log)) {}

  // Registered in order; a pattern is "/" followed by segments.
  void add(std::string method, std::string_view pattern, Handler handler);

  Response serve(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter
    int parameters = 0;
    bool admin = false;
    Handler handler;
  };

  Response dispatch(Request& req) const;

  std::vector<Route> routes_;
  logging::Logger log_;
};

}  // namespace tessal::ipc
