#pragma once
// The parameters of a verified signed change, decoded for its op: only the
// op's own members are read (matched without regard to case; others are
// ignored), so a stray member of another op cannot fail a change.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/signedmut/verifier.h"
#include "common/error.h"

namespace tessal::sync {

struct MutationParams {
  std::string domain;
  std::string desiredStatus;
  std::string username;
  std::string password;
  bool clear = false;
  std::string instanceID;
  std::string service;
  int64_t localPort = 0;
  std::string desiredState;
  std::string templateID;
  std::string version;
  nlohmann::ordered_json userConfig;  // null when absent
  std::string manifestB64;
  std::string manifestSigB64;

  // Absent params, a value that is neither an object nor null, or a member
  // of the wrong type: "invalid params for <op>". An op that has no
  // parameters of its own: "unsupported op <op>".
  [[nodiscard]] static Result<MutationParams> decode(const signedmut::Mutation& m);
};

}  // namespace tessal::sync
