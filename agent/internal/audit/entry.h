#pragma once
// One audit record: one line of the audit file and one row of the store's
// audit index, which share its sequence number.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::audit {

// The three values of Entry::Result.
inline constexpr std::string_view ResultOK = "ok";
inline constexpr std::string_view ResultError = "error";
inline constexpr std::string_view ResultDenied = "denied";

// The parameters of a request as the caller chose to record them; written
// with keys in ascending byte order.
using Params = std::map<std::string, nlohmann::json>;

// Members in line order. Callers leave Seq 0; TS 0 means now, an empty
// Result "ok", an empty ParamsHash the digest of Params.
struct Entry {
  int64_t Seq = 0;
  int64_t TS = 0;  // Unix seconds
  std::string Op;       // required, dotted lower-case ("instance.upsert")
  std::string Actor;    // required ("tessalctl", "agent", "user:<label>", "backend")
  std::string Target;   // left out of the line when empty
  std::string Result;   // ResultOK, ResultError or ResultDenied
  audit::Params Params;  // left out when empty; never stored in the index
  std::string ParamsHash;
  std::string ParamsSummary;  // left out when empty; never a secret
  std::string ErrorMessage;   // "error" in the line; left out when empty

  bool operator==(const Entry&) const = default;
};

}  // namespace tessal::audit
