#pragma once
// One running copy of the app per home folder: it writes the app's log and
// owns its files, so the claim lives in the app folder (not in the runtime
// folder, which a launch after sudo -u or from cron lacks). The running copy
// serves the unix socket "instance" in that folder, which only this user may
// enter; a later launch connects, hands over one line ("show", or "url
// <address>" with a sign-in callback) and ends. The claim is taken under an
// flock'ed "instance.lock" beside the socket, so two launches at once cannot
// both become the running copy. A folder too deep for a socket's address is
// reached through this process's descriptor of it. The line may carry a one-time sign-in code: it is never logged.
// The socket file stays when the running copy ends (removing it could remove
// that of a copy started meanwhile); the next launch finds its server gone
// and serves anew.

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

class QLocalSocket;

namespace tessal::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // Serves at <folder>/instance and returns the server, or hands `message`
  // (one line, without its newline) to the copy that serves there and
  // returns nullptr; the hand-over waits at most about 2 s for that copy's
  // "ok" and succeeds whether or not it came. A socket whose server is gone
  // is replaced. Blocking; the server is then driven by the event loop of
  // the calling thread. Errors: the folder cannot be made or is not private
  // to this user ("instance folder <path>: owned by uid <n>", "... writable
  // by others (mode <m>)", those of makePrivateFolder; a folder others may
  // only read is narrowed to 0700); a server of another
  // user (checkSocketServer); the lock or the socket fails ("<what> <path>:
  // <reason>", "lock <path>: still held after 5 s").
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder,
                                                                     const std::string& message);

  std::filesystem::path socketPath() const { return socket_; }

 signals:
  void showRequested();
  void urlReceived(const QString& address);

 private:
  SingleInstance(std::filesystem::path socket, UniqueFd listening);

  void acceptPeers();
  void admit(int fd);
  void readLine(QLocalSocket* peer);

  std::filesystem::path socket_;
  UniqueFd listening_;
  QSocketNotifier notifier_;
};

}  // namespace tessal::app
