#include "agent/internal/trust/key_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessal::trust {
namespace {

// errno text in the lower case the rest of our messages use.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), errnoText(errno)));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path.string(), errnoText(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::vector<KeyEntry>> loadFromDir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<KeyEntry>{};
  if (ec) return fail(fmt::format("open {}: {}", folder.string(), errnoText(ec.value())));

  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".pub")) continue;
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return fail(fmt::format("readdirent {}: {}", folder.string(), errnoText(ec.value())));
  std::sort(names.begin(), names.end());

  std::vector<KeyEntry> entries;
  for (auto& name : names) {
    auto path = folder / name;
    auto content = readFile(path);
    if (!content) return fail(wrap(fmt::format("read {}", path.string()), content.error()));
    entries.push_back(KeyEntry{std::move(name), std::move(*content)});
  }
  return entries;
}

}  // namespace tessal::trust
