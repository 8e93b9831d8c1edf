/*
 * Answers one cloud log request. handle decodes the first argument, checks the ids and the service
 * name, then runs the fetcher and passes its result or error to reply. A request that cannot be
 * decoded is only logged, because no reply is built for it. Every other outcome becomes exactly
 * one "agent:logs_response" event. A failed send is logged and not retried.
 */
#include "agent/internal/logs/handler.h"

#include <algorithm>

#include "common/json.h"
#include "common/json_records.h"

namespace tessal::logs {
namespace {

struct Request {
  std::string requestId;
  std::string instanceId;
  std::string service;
  std::optional<int64_t> tail;
};

// Each field must have the right type when present, otherwise the whole request fails to decode. A
// request with no "request_id" still decodes, with an empty id.
Result<Request> decode(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  if (auto ok = json::expectObject(*doc, "logs.request"); !ok) return fail(std::move(ok.error()));
  Request r;
  if (auto ok = json::assign(r.requestId, json::getString(*doc, "request_id")); !ok) return fail(std::move(ok.error()));
  if (auto ok = json::assign(r.instanceId, json::getString(*doc, "instance_id")); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = json::assign(r.service, json::getString(*doc, "service")); !ok) return fail(std::move(ok.error()));
  auto tail = json::getInt64(*doc, "tail");
  if (!tail) return fail(std::move(tail.error()));
  r.tail = *tail;
  return r;
}

}  // namespace

// Clamps with int64 arithmetic before narrowing, so a huge request cannot overflow the cast. For
// example 10000 becomes 5000, while 0 and -5 become 200.
int Handler::tailFor(std::optional<int64_t> asked) {
  if (!asked || *asked < 1) return 200;
  return static_cast<int>(std::min<int64_t>(*asked, kMaxTail));
}

void Handler::handle(const std::vector<std::string>& args) const {
  // An event without arguments is ignored, and no reply is sent.
  if (args.empty()) return;
  auto request = decode(args.front());
  if (!request) {
    log_.warn("decode logs_request", {{"err", request.error()}});
    return;
  }
  const Request& r = *request;
  // Answered even when the request id is empty, so the reply then carries "".
  if (r.requestId.empty() || r.instanceId.empty()) {
    return reply(r.requestId, fail("request_id and instance_id are required"));
  }
  // Both names end up in docker arguments and filters, so they are checked before any command
  // runs; the service may be empty.
  if (!ValidName(r.instanceId)) return reply(r.requestId, fail("invalid instance id"));
  if (!r.service.empty() && !ValidName(r.service)) return reply(r.requestId, fail("invalid service name"));
  // Each request gets its own 15 s deadline, always asks for the services list, and shares the
  // handler's stop token.
  reply(r.requestId, fetcher_.Fetch(stop_, kRequestDeadline, r.instanceId, r.service, tailFor(r.tail), true));
}

void Handler::reply(const std::string& requestId, const Result<Data>& result) const {
  nlohmann::json response = {{"request_id", requestId}, {"ok", result.has_value()}};
  if (result) {
    response["data"] = result->toJSON();
  } else {
    response["error"] = result.error().message();
  }
  // Converted to ordered_json for the emitter; a failed send is logged together with the request
  // id.
  if (auto sent = emit_("agent:logs_response", nlohmann::ordered_json(response)); !sent) {
    log_.warn("emit logs_response", {{"err", sent.error()}, {"request_id", requestId}});
  }
}

}  // namespace tessal::logs
