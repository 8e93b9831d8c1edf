#pragma once
// The keychain stand-in: one file per item, "<root>/<service>/<account>"
// (root "~/Library/Keychains"). Folders are created 0700 and each item is
// written whole through writeFileAtomic with mode 0600, so its bytes are never
// in a file others may read, whatever the umask; nothing is chmod'ed later.
// An item is read only from a regular file of this user that nobody else
// may read or write, checked on the descriptor opened without following a
// link; anything else (a folder, a link, another's file, mode 0644) is an
// error.

#include <filesystem>

#include "common/atomic_file.h"
#include "Core/secret_store.h"

namespace tessal::app {

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path root, WriteFault fault = {});

  // Errors: "keychain item <service>/<account>: invalid name" for names
  // with "/" or NUL, empty, "." or ".."; "keychain item <service>/<account>:
  // owned by uid <n>|open to other users (mode <octal>)"; "open|read <path>:
  // <reason>";
  // those of makePrivateFolder and writeFileAtomic; "remove <path>: <reason>".
  [[nodiscard]] Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  [[nodiscard]] Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  [[nodiscard]] Status remove(std::string_view service, std::string_view account) override;

 private:
  Result<std::filesystem::path> itemPath(std::string_view service, std::string_view account) const;

  std::filesystem::path root_;
  WriteFault fault_;
};

}  // namespace tessal::app
