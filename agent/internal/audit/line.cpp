/*
 * Renders an audit entry as one newline-terminated JSON line whose member order follows Entry,
 * using ordered_json, which keeps insertion order.
 */
#include "agent/internal/audit/line.h"

#include "common/json.h"

namespace tessal::audit {

Result<std::string> encodeLine(const Entry& entry) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["seq"] = entry.Seq;
  record["ts"] = entry.TS;
  record["op"] = entry.Op;
  record["actor"] = entry.Actor;
  if (!entry.Target.empty()) record["target"] = entry.Target;
  record["result"] = entry.Result;
  if (!entry.Params.empty()) {
    // Built as a map so the keys come out in ascending byte order.
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [key, value] : entry.Params) params[key] = value;
    record["params"] = params;
  }
  // params_hash is written even for empty params, where Append has already filled in
  // "sha256:empty".
  record["params_hash"] = entry.ParamsHash;
  if (!entry.ParamsSummary.empty()) record["params_summary"] = entry.ParamsSummary;
  if (!entry.ErrorMessage.empty()) record["error"] = entry.ErrorMessage;

  auto text = json::tryEncode(record);
  // A failed encoding, such as NaN in params, returns the error before any text is produced.
  if (!text) return fail(text.error());
  *text += '\n';
  return text;
}

}  // namespace tessal::audit
