/*
 * Builds Response values for the local API: JSON or plain-text bodies, each ending in one line
 * feed, with writeJSON and writeErr routed through writeEncodedJSON.
 */
#include "agent/internal/ipc/reply.h"

#include <string>

#include "common/json.h"

namespace tessal::ipc {

Response writeJSON(int status, const nlohmann::json& value) { return writeEncodedJSON(status, json::encode(value)); }

Response writeEncodedJSON(int status, std::string encoded) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(encoded);
  r.body += '\n';
  return r;
}

Response writeErr(int status, std::string_view message) {
  // An error becomes the object {"error": message}, e.g. {"error":"out of memory"}.
  return writeJSON(status, nlohmann::json{{"error", std::string(message)}});
}

Response writePlain(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text;
  r.body += '\n';
  return r;
}

}  // namespace tessal::ipc
