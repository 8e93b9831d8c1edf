#pragma once
// The sealing key's check value: a sealed value of its own in agent_meta
// ("sealing_key_check"), so that opening a store with a key that is missing
// or not the one its values were sealed under is refused at once, instead of
// every later read failing.
//
// Both steps run on the open connection before the migrations, so a refused
// store is left as it was.

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/store/sealer.h"
#include "agent/internal/store/sqlite.h"
#include "common/error.h"

namespace tessal::store {

inline constexpr std::string_view kSealCheckMetaKey = "sealing_key_check";

// What a database holds sealed: its check value, when one was written, and
// the first sealed value of each sealed column with its context (a store
// from before check values has only these to go by).
struct SealedContents {
  struct Sample {
    std::string stored;
    std::string context;
  };
  std::optional<std::string> check;
  std::vector<Sample> samples;

  bool empty() const { return !check && samples.empty(); }
};

// Reads only; tables that do not exist yet hold nothing, and neither does a
// database without the migrations' own table.
[[nodiscard]] Result<SealedContents> readSealedContents(sqlite::Connection& db);

// True when the sealer opens the check value, or, without one, every sample.
bool opensSealedContents(const Sealer& sealer, const SealedContents& contents);

// Writes the check value unless one is there (two processes may race here;
// both hold the same key by then). Without an agent_meta table it writes
// nothing.
[[nodiscard]] Status writeSealCheck(sqlite::Connection& db, const Sealer& sealer);

}  // namespace tessal::store
