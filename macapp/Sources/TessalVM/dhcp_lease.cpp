/*
 * Keeps the guest's entry in a block-form DHCP lease file. withLease copies the text line by line,
 * drops each closed block whose hw_address ends with the lease's MAC, and appends leaseBlock's
 * rendering. writeLease runs withLease on the current file and replaces the file through a
 * temporary.
 */
#include "macapp/Sources/TessalVM/dhcp_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/trim_space.h"
#include "common/unique_fd.h"

namespace tessal::vm {

namespace {

// Lease lines are indented with spaces and tabs.
std::string_view trimBlanks(std::string_view line) { return trimChars(line, " \t"); }

bool blockHasMac(const std::vector<std::string_view>& block, std::string_view mac) {
  constexpr std::string_view kKey = "hw_address=";
  for (auto line : block) {
    auto text = trimBlanks(line);
    // The MAC is matched as a suffix because the value carries a hardware type first, as in
    // "hw_address=1,<mac>".
    if (text.starts_with(kKey) && text.ends_with(mac)) return true;
  }
  return false;
}

void appendLines(std::string& out, const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    out.append(line);
    out.push_back('\n');
  }
}

}  // namespace

std::string leaseBlock(const Lease& lease) {
  // Doubled braces are literal braces in fmt; {:#x} writes the expiry with a 0x prefix, so 255
  // becomes "0xff".
  return fmt::format("{{\n\tname={}\n\tip_address={}\n\thw_address=1,{}\n\tidentifier=1,{}\n\tlease={:#x}\n}}\n",
                     lease.name, lease.ipAddress, lease.macAddress, lease.macAddress, lease.expiresUnix);
}

std::string withLease(std::string_view fileText, const Lease& lease) {
  std::string out;
  std::vector<std::string_view> block;
  bool inBlock = false;
  Lines lines(fileText);
  for (std::string_view line; lines.next(line);) {
    auto text = trimBlanks(line);
    if (!inBlock) {
      if (text == "{") {
        inBlock = true;
        // Lines are kept untrimmed, so a block that stays is copied with its indentation.
        block.assign(1, line);
      } else {
        out.append(line);
        out.push_back('\n');
      }
      continue;
    }
    block.push_back(line);
    if (text == "}") {
      // Every block matching the MAC is dropped, so duplicates collapse into the one block
      // appended below.
      if (!blockHasMac(block, lease.macAddress)) appendLines(out, block);
      inBlock = false;
      block.clear();
    }
  }
  appendLines(out, block);  // an unclosed block stays as it was
  return out + leaseBlock(lease);
}

Status writeLease(const std::filesystem::path& file, const Lease& lease) {
  std::string old;
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    // Keeps all permission bits of the old file, set-id and sticky bits included.
    mode = st.st_mode & 07777;
    auto text = readFile(file);
    if (!text) return fail(text.error());
    old = std::move(*text);
  } else if (errno != ENOENT) {
    return fail(osError("stat", file.string(), errno));
  }
  std::string text = withLease(old, lease);

  std::string tmp = file.string() + ".XXXXXX";
  // The temporary sits in the same folder, so the rename stays within one file system; mkostemp
  // creates it with mode 0600, hence the fchmod below.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(osError("create", tmp, errno));
  auto removeTmp = [&] { ::unlink(tmp.c_str()); };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      removeTmp();
      return fail(osError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so that, after a crash, the file's name never points at
  // unwritten data.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    int err = errno;
    removeTmp();
    return fail(osError("write", tmp, err));
  }
  fd.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    removeTmp();
    return fail(osError("rename", file.string(), err));
  }
  return {};
}

}  // namespace tessal::vm
