#pragma once
// The sealing key as a 32-byte file "store.key", mode 0600, in a folder of
// mode 0700 that lies outside the agent's data folder, so a copy of the data
// folder (a backup, a support bundle) never carries the key with it.
//
// Default folder: "$HOME/.local/share/tessal-credentials"; the environment
// variable TESSAL_CREDENTIALS_DIR names another one (tests).
//
// Fail closed: a key file of the wrong size, of another owner or readable by
// others is an error and is never replaced; so is a folder that others can
// enter. Two processes creating a key together agree on one: each writes its
// candidate to a private temporary file and link()s it into place; the
// loser reads the winner's key.

#include <filesystem>
#include <string>

#include "agent/internal/credstore/credential_store.h"

namespace tessal::credstore {

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The folder named by TESSAL_CREDENTIALS_DIR, else the default under HOME.
  // Error when neither variable is set.
  [[nodiscard]] static Result<std::filesystem::path> defaultDir();

  // Reading never creates the folder.
  [[nodiscard]] Result<std::optional<SealingKey>> getSealingKey() override;
  [[nodiscard]] Result<SealingKey> createSealingKey() override;
  std::string location() const override { return keyPath().string(); }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path keyPath() const { return dir_ / "store.key"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tessal::credstore
