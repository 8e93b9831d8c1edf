/*
 * Runs a command in a container through the engine's exec requests. runInContainer creates the
 * exec, starts it attached, and strips the stream framing from what the start returns with
 * demultiplex and takeFrames. When asked, it then polls exitOf until the exec reports an exit code
 * or exitWait passes. Every request goes through the one EngineClient with the caller's stop
 * token.
 */
#include "agent/internal/ingress/proxy_exec.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/engine_answer.h"
#include "common/json.h"

namespace tessal::ingress {
namespace {

using nlohmann::ordered_json;

unixhttp::Request post(std::string target, const ordered_json& body) {
  unixhttp::Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.body = json::encode(body);
  return r;
}

// Pauses unless stopped; false when stopped.
bool pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so the wait ends only by the delay or by a stop request; the extra
  // stop check tells those apart, giving true only after the whole delay passed unstopped.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// One reading of the exec's state: nullopt while it runs, else its exit
// code (kUnknownExit when the answer does not say).
std::optional<int> exitOf(container::EngineClient& engine, const std::string& id, std::stop_token stop) {
  unixhttp::Request r;
  r.target = "/exec/" + id + "/json";
  auto answer = engine.send(r, stop);
  // A failed or non-200 reading ends the poll with kUnknownExit at once rather than being retried.
  if (!answer || answer->status != 200) return kUnknownExit;
  auto doc = json::parse(answer->body);
  if (!doc || !doc->is_object()) return kUnknownExit;
  // Only an explicit true means still running; a missing or non-boolean Running falls through to
  // reading ExitCode.
  if (auto running = doc->find("Running"); running != doc->end() && running->is_boolean() && running->get<bool>()) {
    return std::nullopt;
  }
  auto code = doc->find("ExitCode");
  if (code == doc->end() || !code->is_number_integer()) return kUnknownExit;
  return code->get<int>();
}

}  // namespace

std::optional<size_t> takeFrames(std::string_view body, std::string& out) {
  size_t at = 0;
  while (body.size() - at >= 8) {
    // A header is a stream byte of 0, 1 or 2 followed by three zeros; anything else marks the body
    // as unframed.
    if (static_cast<unsigned char>(body[at]) > 2 || body[at + 1] != 0 || body[at + 2] != 0 || body[at + 3] != 0) {
      return std::nullopt;
    }
    size_t size = 0;
    // The size is big-endian: bytes 0, 0, 1, 4 give 260.
    for (int i = 4; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(body[at + i]);
    // A frame not yet whole stops the scan and its header stays unconsumed, so the count returned
    // covers whole frames only.
    if (body.size() - at - 8 < size) break;
    out.append(body.substr(at + 8, size));
    at += 8 + size;
  }
  return at;
}

std::string demultiplex(std::string_view body) {
  std::string out;
  auto took = takeFrames(body, out);
  // A body that is unframed, or that ends in a partial frame, is returned unchanged.
  if (!took || *took != body.size()) return std::string(body);
  return out;
}

Result<ExecOutcome> runInContainer(container::EngineClient& engine, std::string_view container,
                                   const std::vector<std::string>& cmd, bool readExit, std::stop_token stop,
                                   std::chrono::milliseconds exitWait) {
  auto created = engine.send(post("/containers/" + unixhttp::escapePathSegment(container) + "/exec",
                                  {{"AttachStdout", true}, {"AttachStderr", true}, {"Cmd", cmd}}),
                             stop);
  if (!created) return fail(created.error());
  if (created->status != 201) {
    return fail(container::engineAnswer(fmt::format("exec create {}: {}", created->status, created->body)));
  }
  auto doc = json::parse(created->body);
  if (!doc) return fail(doc.error());
  auto idField = doc->find("Id");
  if (!doc->is_object() || idField == doc->end() || !idField->is_string() || idField->get<std::string>().empty()) {
    return fail("exec create: answer without an id");
  }
  const std::string id = unixhttp::escapePathSegment(idField->get<std::string>());

  ExecOutcome outcome;
  auto started = engine.send(post("/exec/" + id + "/start", {{"Detach", false}, {"Tty", false}}), stop);
  // A failed start leaves the output empty and still goes on to read the exit when asked.
  if (started) outcome.output = demultiplex(started->body);
  if (!readExit) return outcome;

  // The attached stream can end before the engine records the exit; a
  // command whose end is never seen counts as failed, not as exit 0.
  const auto deadline = std::chrono::steady_clock::now() + exitWait;
  for (;;) {
    if (auto code = exitOf(engine, id, stop)) {
      outcome.exitCode = *code;
      break;
    }
    // Polls 50 ms apart until the deadline or a stop, keeping kUnknownExit when no reading showed
    // an exit.
    if (std::chrono::steady_clock::now() >= deadline || !pause(std::chrono::milliseconds(50), stop)) break;
  }
  return outcome;
}

}  // namespace tessal::ingress
