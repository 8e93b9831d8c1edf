#pragma once
// Keeps the machine awake through logind: each hold is one
//   systemd-inhibit --what=idle --who=Tessal --why=<why> --mode=block sh -c ...
// whose shell says "held" once the lock is taken and then waits on a pipe
// the app keeps open. Releasing closes the pipe and ends the holder; the
// app's own end closes the pipe too, however it ends, so no holder (and no
// lock) outlives the app. Without the program (no logind here) nothing can
// hold, and a hold says so.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/child_process.h"
#include "Platform/KeepAwake/inhibitor.h"
#include "common/unique_fd.h"

namespace tessal::app {

class SystemdInhibitor final : public Inhibitor {
 public:
  // program: the systemd-inhibit to run (tests give a stand-in); none
  // where logind can't be asked (usableProgram). root: prefix of logind's
  // settings ("/" on the machine itself).
  explicit SystemdInhibitor(std::optional<std::filesystem::path> program,
                            std::chrono::milliseconds answerTimeout = std::chrono::seconds(3),
                            std::filesystem::path root = "/");
  // Releases every hold.
  ~SystemdInhibitor() override;
  SystemdInhibitor(const SystemdInhibitor&) = delete;
  SystemdInhibitor& operator=(const SystemdInhibitor&) = delete;

  // Waits, at most answerTimeout, until the holder says the lock is taken.
  // Errors: "launch <path>: ...", "pipe: ...", "systemd-inhibit: <its own
  // message>", "systemd-inhibit: no answer", "no login manager
  // (systemd-logind) answers here".
  [[nodiscard]] Result<uint32_t> hold(const std::string& why) override;
  void release(uint32_t id) override;
  // Launches the holder at once; its wait reads the answer.
  std::unique_ptr<PendingHold> begin(const std::string& why) override;
  bool keepsAwake() const override { return program_.has_value(); }
  // "logind" while the hold's holder runs.
  std::string heldBy(uint32_t id) const override;
  // Only where logind's settings give it an idle action that sleeps or
  // ends the session: otherwise nothing obeys logind's lock alone.
  std::string obeyedBy() const override;
  // The setting changed where it holds, in /etc; over a file elsewhere, a
  // drop-in of /etc that logind reads after it.
  std::string awakeStep() const override;

  // The systemd-inhibit on PATH when logind can be asked here (its seats
  // folder and the system bus exist), else none.
  static std::optional<std::filesystem::path> usableProgram();

 private:
  class Launched;
  struct Holder {
    std::unique_ptr<ChildProcess> process;
    UniqueFd lifeline;  // write end of the holder's standard input
    UniqueFd answer;    // read end of its output, kept so it never writes into a closed pipe
  };
  uint32_t keep(Holder holder);

  std::optional<std::filesystem::path> program_;
  std::chrono::milliseconds answerTimeout_;
  std::filesystem::path root_;
  std::map<uint32_t, Holder> holders_;
  uint32_t lastId_ = 0;
};

}  // namespace tessal::app
