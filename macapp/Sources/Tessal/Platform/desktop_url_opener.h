#pragma once
// Opens addresses the desktop's way: with the commands the BROWSER variable
// lists (Platform/browser_commands.h), each tried in turn until one opens
// the address, or, without BROWSER, with xdg-open (the desktop's handler of
// the address's scheme, then the system's browser). A browser (or xdg-open,
// which may run as long as the browser it starts) runs detached: in a
// session of its own, with no descriptor of the app's past standard error,
// never waited for, never signalled, and left running when the app ends.
// While the app runs its end is still seen: where no command opened the
// page, `failed` gets the cause as a clause that holds neither the address
// nor a line of a browser's output; what they wrote goes to the app's log,
// with the address taken out.

#include <QObject>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "Platform/child_process.h"
#include "Platform/url_opener.h"

namespace tessal::app {

class DesktopUrlOpener final : public QObject, public UrlOpener {
 public:
  ~DesktopUrlOpener() override;
  void open(const QUrl& url, Failed failed = {}) override;

 private:
  struct Opening {
    QString address;
    Failed failed;
    std::vector<std::vector<std::string>> commands;  // tried in this order
    bool fromBrowserVariable = false;
    size_t next = 0;
    QStringList causes;
  };

  void tryNext(const std::shared_ptr<Opening>& opening);
  void ended(ChildProcess& run, const std::shared_ptr<Opening>& opening, const QString& name, int fd, int status);

  std::vector<std::unique_ptr<ChildProcess>> runs_;
};

}  // namespace tessal::app
