/*
 * Reads the allow-list and adds the caller's uid as a line of its own, unless a line already
 * equals it after trimming. The whole list is then written back with writeFileAtomic at mode 0644.
 */
#include "macapp/Sources/TessalHelperInstall/caller_list_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/trim_space.h"
#include "common/unique_fd.h"

namespace tessal::helperinstall {
namespace {

// The list as it is now; a missing list is empty.
Result<std::string> readList(const std::filesystem::path& list) {
  UniqueFd fd(::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::string();
  struct stat st {};
  // A symbolic link, or an opened file that is not regular, is refused. If fstat fails, the code
  // goes on to read the file.
  if ((!fd && errno == ELOOP) || (fd && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))) {
    return fail(list.string() + " is not a regular file");
  }
  if (!fd) return fail(osError("open", list.string(), errno));
  return readOpenFile(fd.get(), list.string());
}

}  // namespace

Status addCaller(const std::filesystem::path& list, uid_t uid) {
  auto text = readList(list);
  if (!text) return fail(text.error());
  const std::string entry = std::to_string(uid);
  Lines lines(*text);
  for (std::string_view line; lines.next(line);) {
    // When the uid is already listed, the unchanged text is still written back with mode 0644.
    if (trimSpace(line) == entry) return writeFileAtomic(list, *text, 0644);
  }
  // Example: "1000" becomes "1000\n4242\n", not "10004242\n".
  if (!text->empty() && !text->ends_with('\n')) *text += '\n';
  return writeFileAtomic(list, *text + entry + "\n", 0644);
}

}  // namespace tessal::helperinstall
