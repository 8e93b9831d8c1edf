/*
 * Works out whether this user can reach the host Docker Engine and, when not, which plain-language
 * cause, remedy and root command to show. engineSocketAt stats the socket path to get its owner,
 * group and mode. currentEngineUser joins that socket with the user's docker-group state, and
 * hostEngineStatus pairs that user with one connect check. engineAdvice maps each EngineAccess
 * case to advice and hands noPermission to refusedAdvice. refusedAdvice checks the socket's own
 * group and mode before the session's group, so a bad socket and a missing group are reported
 * together.
 */
#include "Platform/docker_engine.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "Core/shell_word.h"
#include "Core/user_text.h"
#include "Platform/group_membership.h"
#include "common/host_engine_socket.h"

namespace tessal::app {

namespace {

// The name as one shell word: a directory user's "CORP\jdoe" stays whole,
// and after "--" one beginning with "-" is no option.
QString addToGroupDocker(const QString& userName) {
  // -a appends docker to the user's supplementary groups; without it, -G would replace them.
  return QStringLiteral("usermod -aG docker -- ") + QString::fromStdString(shellWord(userName.toStdString()));
}

// The socket refused this user.
EngineAdvice refusedAdvice(const EngineUser& user) {
  const std::optional<EngineSocket>& socket = user.socket;
  // Examples: root:root 660 fails on the group, and root:docker 600 fails because 0600 & 060 is 0.
  if (socket && !socket->opensToGroupDocker()) {
    const QString path = QString::fromStdString(shellWord(socket->path.toStdString()));
    const QString giveToGroup = QStringLiteral("chown root:docker %1 && chmod 660 %1").arg(path);
    // Only this branch sets restartHelps: the session already has the group, so fixing the socket
    // is enough.
    if (user.sessionHasGroup) {
      return {userText("You may not use Docker: its socket %1 is %2, which group docker cannot open.")
                  .arg(socket->path, socket->ownerAndMode()),
              userText("An administrator gives it to group docker, as Debian sets it up, by running this as root:"),
              giveToGroup, true};
    }
    // The socket's command alone would leave this session outside the
    // group, and the next check would ask for the rest: all of it is said now.
    if (user.groupAwaitsLogin) {
      return {userText("You may not use Docker: its socket %1 is %2, which group docker cannot open, and this login "
                       "session does not have group docker yet.")
                  .arg(socket->path, socket->ownerAndMode()),
              userText("An administrator gives the socket to group docker, as Debian sets it up, by running this as "
                       "root, and then you log out and log in again (if Docker still refuses, restart the computer):"),
              giveToGroup};
    }
    return {userText("You may not use Docker: its socket %1 is %2, which group docker cannot open, and %3 is not in "
                     "group docker.")
                .arg(socket->path, socket->ownerAndMode(), user.name),
            userText("Group docker gives root's power over this computer. To allow that, an administrator gives the "
                     "socket to group docker, as Debian sets it up, and adds you to the group by running this as "
                     "root, and then you log in again (if Docker still refuses, restart the computer):"),
            giveToGroup + QStringLiteral(" && ") + addToGroupDocker(user.name)};
  }
  // Reached when stat failed or the socket already opens to group docker, so the session's group
  // decides the text.
  if (user.sessionHasGroup) {
    // No socket here means stat itself failed, which the session's group cannot cause, so the
    // folder is named.
    if (!socket) {
      return {userText("You may not use Docker: this login session has group docker, yet the folder of Docker's "
                       "socket does not let %1 in.")
                  .arg(user.name),
              userText("An administrator needs to look at that folder's owner and mode."), QString()};
    }
    // Group and mode let this session in: a restart changes nothing.
    return {userText("You may not use Docker: its socket %1 is %2 and this login session has group docker, yet "
                     "it refuses %3.")
                .arg(socket->path, socket->ownerAndMode(), user.name),
            userText("A restart changes nothing here: something else keeps you out, such as an access list on the "
                     "socket or a security module (AppArmor, SELinux), which an administrator needs to look at."),
            QString()};
  }
  // Nothing for an administrator to run, so the command is empty.
  if (user.groupAwaitsLogin) {
    return {userText("You may not use Docker yet: %1 is in group docker, but this login session does not have "
                     "the group.")
                .arg(user.name),
            userText("Log out and log in again to use Docker; if Docker still refuses, restart the computer."),
            QString()};
  }
  // Neither the socket nor the session is at fault here: only the user's group entry is missing,
  // so usermod alone is offered.
  return {userText("You may not use Docker: %1 is not in group docker.").arg(user.name),
          userText("Group docker gives root's power over this computer. To allow that, an administrator runs this "
                   "as root, and then you log in again (if Docker still refuses, restart the computer):"),
          addToGroupDocker(user.name)};
}

QString userNameOf(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return QString::fromLocal8Bit(pw->pw_name);
  }
  // An unknown uid shows as its digits, e.g. 1500, and the same fallback feeds usermod's name.
  return QString::number(uid);
}

QString groupNameOf(gid_t gid) {
  if (const group* gr = ::getgrgid(gid); gr != nullptr && gr->gr_name != nullptr) {
    return QString::fromLocal8Bit(gr->gr_name);
  }
  return QString::number(gid);
}

}  // namespace

QString EngineSocket::ownerAndMode() const {
  // Octal without a leading zero, e.g. 0660 gives "660" and 04755 gives "4755".
  return owner + u':' + group + u' ' + QString::number(mode, 8);
}

// Both group read (040) and write (020) are needed: 0640 leaves 040 and fails.
bool EngineSocket::opensToGroupDocker() const { return group == QLatin1String("docker") && (mode & 060) == 060; }

std::optional<EngineSocket> engineSocketAt(const QString& path) {
  struct stat st {};
  // stat follows symlinks; any failure, a missing file or a folder without search permission,
  // yields no socket.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the
  // file-type bits.
  return EngineSocket{path, userNameOf(st.st_uid), groupNameOf(st.st_gid), static_cast<unsigned>(st.st_mode & 07777)};
}

EngineStatus hostEngineStatus() {
  // Braced initialisers run left to right, so the connect check comes before the socket is
  // stat'ed.
  return {checkEngine(hostEngineSocket(), engineInstalled()), currentEngineUser()};
}

EngineAdvice engineAdvice(EngineAccess access, const EngineUser& user) {
  switch (access) {
    // Empty cause, remedy and command with restartHelps false, which equals a default
    // EngineAdvice.
    case EngineAccess::usable: return {};
    case EngineAccess::notInstalled:
      return {userText("Docker Engine is not installed."),
              userText("An administrator installs it by running this as root:"),
              QStringLiteral("apt-get install docker.io"), true};
    case EngineAccess::notRunning:
      return {userText("Docker Engine is not running."),
              userText("An administrator starts it by running this as root:"),
              QStringLiteral("systemctl start docker"), true};
    case EngineAccess::noPermission: return refusedAdvice(user);
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

EngineUser currentEngineUser() {
  // Read once so both flags come from the same group facts.
  const GroupFacts docker = currentGroupFacts("docker");
  return {currentUserName(), awaitsNewLogin(docker), sessionHas(docker),
          engineSocketAt(QString::fromStdString(hostEngineSocket()))};
}

QString currentUserName() { return userNameOf(::getuid()); }

}  // namespace tessal::app
