/*
 * Reads a /proc-shaped tree under root_. Each method reads one link or file under root_/<pid> and
 * returns nullopt when it cannot, so a process that ends mid-scan reads as absent rather than as
 * an error.
 */
#include "Platform/process_table.h"

#include <dirent.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/read_file.h"

namespace tessal::app {

ProcessTable& ProcessTable::system() {
  // Created on the first call and shared afterwards, pointing at /proc.
  static ProcessTable table;
  return table;
}

std::vector<pid_t> ProcessTable::allPIDs() const {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    // Non-numeric names are skipped: for "self" nothing is parsed, and for "42abc" the parse stops
    // before the end. Values of zero or below are skipped too.
    if (end == entry->d_name || *end != '\0' || value <= 0) continue;
    pids.push_back(static_cast<pid_t>(value));
  }
  ::closedir(dir);
  return pids;
}

std::optional<std::string> ProcessTable::executablePath(pid_t pid) const {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string path = target.string();
  constexpr std::string_view deleted = " (deleted)";
  // For example, "/opt/x (deleted)" becomes "/opt/x".
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::optional<std::string> ProcessTable::processName(pid_t pid) const {
  auto text = readFile(root_ / std::to_string(pid) / "comm");
  if (!text) return std::nullopt;
  // Only one trailing newline is removed; the kernel ends comm with it.
  if (text->ends_with('\n')) text->pop_back();
  return *text;
}

std::optional<std::vector<std::string>> ProcessTable::arguments(pid_t pid) const {
  auto text = readFile(root_ / std::to_string(pid) / "cmdline");
  // A kernel thread or a zombie has an empty argument area.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  // Splits at NUL bytes: "a\0b\0" gives "a" and "b", with no empty last entry. Text without a
  // final NUL still keeps its last piece, and "a\0\0b" keeps the empty argument in the middle.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<ProcessTable::UserIds> ProcessTable::userIds(pid_t pid) const {
  auto text = readFile(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  // The label includes the newline before it, so only a line that begins with "Uid:" matches.
  constexpr std::string_view label = "\nUid:";
  auto at = text->find(label);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(at + label.size()));
  UserIds ids{};
  // Only the first two numbers on the line are read, the real and then the effective id; the rest
  // are ignored.
  if (!(fields >> ids.real >> ids.effective)) return std::nullopt;
  return ids;
}

}  // namespace tessal::app
