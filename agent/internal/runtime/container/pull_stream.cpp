/*
 * Turns a chunked pull answer into progress reports. feed appends each piece to pending_, and scan
 * cuts complete top-level objects off its front. The scanner keeps its depth, string and escape
 * state between calls, so an object split across pieces resumes where it stopped. handleObject
 * updates per-layer counters, sums them and reports the highest percent reached so far. A decoding
 * failure latches failed_, after which feed and finish do nothing.
 */
#include "agent/internal/runtime/container/pull_stream.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/saturating.h"

namespace tessal::container {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct PullMessage {
  std::string status;
  std::string id;
  int64_t current = 0;
  int64_t total = 0;
};

// Missing members default to an empty string or 0, and an empty progressDetail leaves both
// counters at 0. A member of the wrong type, such as a string "current", fails the whole message.
Result<PullMessage> decodeMessage(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (auto ok = json::expectObject(*doc, "container.pullMessage"); !ok) return fail(ok.error());
  PullMessage msg;
  auto status = json::getString(*doc, "status");
  if (!status) return fail(status.error());
  msg.status = status->value_or("");
  auto id = json::getString(*doc, "id");
  if (!id) return fail(id.error());
  msg.id = id->value_or("");
  auto detail = json::getObject(*doc, "progressDetail");
  if (!detail) return fail(detail.error());
  if (*detail != nullptr) {
    auto current = json::getInt64(**detail, "current");
    if (!current) return fail(current.error());
    auto total = json::getInt64(**detail, "total");
    if (!total) return fail(total.error());
    msg.current = current->value_or(0);
    msg.total = total->value_or(0);
  }
  return msg;
}

}  // namespace

PullProgress::PullProgress(std::string instanceId, std::string image, progress::Reporter& reporter,
                           logging::Logger log)
    : instanceId_(std::move(instanceId)), image_(std::move(image)), reporter_(reporter), log_(std::move(log)) {}

void PullProgress::feed(std::string_view piece) {
  if (instanceId_.empty() || failed_) return;
  pending_.append(piece);
  scan();
}

void PullProgress::finish() {
  if (instanceId_.empty() || failed_) return;
  // Only white space may remain. A cut-off object or a partial "nu" counts as an unexpected end.
  for (char c : pending_) {
    if (!isSpace(c)) {
      decodeFailed("unexpected EOF");
      return;
    }
  }
}

// Cuts complete top-level values off the front of pending_. Only objects
// (and null, which says nothing) can be pull messages.
void PullProgress::scan() {
  while (!failed_) {
    // Depth 0 means the scanner stands before a new value. With depth above 0 it resumes inside a
    // split object at scanned_.
    if (depth_ == 0) {
      size_t start = 0;
      while (start < pending_.size() && isSpace(pending_[start])) ++start;
      pending_.erase(0, start);
      scanned_ = 0;
      if (pending_.empty()) return;
      if (pending_[0] == 'n') {
        // A "null" split across pieces waits until all four bytes have arrived.
        if (pending_.size() < 4) return;
        if (pending_.compare(0, 4, "null") != 0) {
          decodeFailed("invalid character in pull stream");
          return;
        }
        pending_.erase(0, 4);
        continue;
      }
      // Arrays, numbers and any other text fail here, as "[1,2]" does.
      if (pending_[0] != '{') {
        decodeFailed(fmt::format("invalid character {} looking for beginning of object",
                                 json::encodeString(pending_.substr(0, 1))));
        return;
      }
    }
    bool complete = false;
    for (; scanned_ < pending_.size(); ++scanned_) {
      char c = pending_[scanned_];
      // Brackets inside strings, including those after an escaped quote, do not count toward
      // depth.
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          complete = true;
          ++scanned_;
          break;
        }
      }
    }
    if (!complete) return;
    std::string text = pending_.substr(0, scanned_);
    pending_.erase(0, scanned_);
    scanned_ = 0;
    handleObject(text);
  }
}

void PullProgress::handleObject(std::string_view text) {
  auto msg = decodeMessage(text);
  if (!msg) {
    decodeFailed(msg.error().message());
    return;
  }
  if (msg->id.empty()) return;
  // A layer id seen for the first time starts at 0 of 0.
  LayerState& layer = layers_[msg->id];
  if (msg->status == "Downloading") {
    // A Downloading message without a positive total leaves the layer unknown.
    if (msg->total > 0) {
      layer.total = msg->total;
      layer.current = msg->current;
    }
  } else if (msg->status == "Already exists" || msg->status == "Download complete") {
    // A layer only known as existing keeps total 0, so it adds nothing to the share.
    if (layer.total > 0) layer.current = layer.total;
  } else {
    return;
  }
  int64_t current = 0;
  int64_t total = 0;
  for (const auto& [id, state] : layers_) {
    current = saturatingAdd(current, state.current);
    total = saturatingAdd(total, state.total);
  }
  // While no size is known, -1 is reported and the high-water mark is left alone.
  if (total <= 0) {
    reporter_.Report(instanceId_, "pulling", -1);
    return;
  }
  // 128-bit so that 100 x current cannot overflow; a current beyond the
  // total (or below 0) still gives a share within 0-100.
  auto share = static_cast<__int128>(current) * 100 / total;
  auto percent = static_cast<int>(std::clamp<__int128>(share, 0, 100));
  // Example: layer a at 100 of 100 reports 100. When layer b appears at 0 of 300, the share is
  // 100*100/400 = 25, so 100 is reported again.
  if (percent > highWater_) highWater_ = percent;
  reporter_.Report(instanceId_, "pulling", highWater_);
}

void PullProgress::decodeFailed(const std::string& err) {
  failed_ = true;
  // Dropping the buffered text frees it, and failed_ keeps later input from refilling it.
  pending_.clear();
  log_.debug("pull stream decode", {{"image", image_}, {"err", err}});
}

}  // namespace tessal::container
