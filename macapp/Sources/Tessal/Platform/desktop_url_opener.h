#pragma once
// Opens addresses the desktop's way, through xdg-open (so the desktop's
// handler of the address's scheme, BROWSER and the system's browser apply).
// xdg-open may run as long as the browser it starts, so it runs detached: in
// a session of its own, never waited for, never signalled, and left running
// when the app ends. While the app runs its end is still seen: where no
// browser opened, `failed` gets the cause as a clause that holds neither the
// address nor a line of a browser's output (xdg-open's own reason, or that
// the browser it started ended with an error); what xdg-open and the browser
// wrote goes to the app's log.

#include <QObject>
#include <memory>
#include <vector>

#include "Platform/child_process.h"
#include "Platform/url_opener.h"

namespace tessal::app {

class DesktopUrlOpener final : public QObject, public UrlOpener {
 public:
  ~DesktopUrlOpener() override;
  void open(const QUrl& url, Failed failed = {}) override;

 private:
  void ended(ChildProcess& run, int fd, const QString& address, const Failed& failed, int status);

  std::vector<std::unique_ptr<ChildProcess>> runs_;
};

}  // namespace tessal::app
