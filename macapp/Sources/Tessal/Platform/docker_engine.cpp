#include "Platform/docker_engine.h"

#include <pwd.h>
#include <unistd.h>

#include "Core/user_text.h"
#include "Platform/group_membership.h"
#include "common/host_engine_socket.h"

namespace tessal::app {

EngineStatus hostEngineStatus() {
  return {checkEngine(hostEngineSocket(), engineInstalled()), currentEngineUser()};
}

EngineAdvice engineAdvice(EngineAccess access, const EngineUser& user) {
  switch (access) {
    case EngineAccess::usable: return {};
    case EngineAccess::notInstalled:
      return {userText("Docker Engine is not installed."),
              userText("An administrator installs it by running this as root:"),
              QStringLiteral("apt-get install docker.io")};
    case EngineAccess::notRunning:
      return {userText("Docker Engine is not running."),
              userText("An administrator starts it by running this as root:"),
              QStringLiteral("systemctl start docker")};
    case EngineAccess::noPermission:
      if (user.groupAwaitsLogin) {
        return {userText("You may not use Docker yet: %1 is in group docker, but this login session does not have "
                         "the group.")
                    .arg(user.name),
                userText("Log out and log in again to use Docker."), QString()};
      }
      return {userText("You may not use Docker: %1 is not in group docker.").arg(user.name),
              userText("Group docker gives root's power over this computer. To allow that, an administrator runs "
                       "this as root, and then you log in again:"),
              QStringLiteral("usermod -aG docker %1").arg(user.name)};
  }
  return {};
}

EngineUser currentEngineUser() {
  return {currentUserName(), awaitsNewLogin(currentGroupFacts("docker"))};
}

QString currentUserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return QString::fromLocal8Bit(pw->pw_name);
  }
  return QString::number(::getuid());
}

}  // namespace tessal::app
