/*
 * Records each audit entry twice: as a row in the store, which assigns the sequence number, and as
 * a line carrying that number appended to the audit file. New creates the folder and opens the
 * file; Append fills defaults, then inserts and writes under one mutex; Tail reads back from the
 * store only; Close stops file writes while Append keeps inserting rows. The free functions treat
 * a null writer as doing nothing.
 */
#include "agent/internal/audit/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "agent/internal/audit/line.h"
#include "agent/internal/audit/params_hash.h"
#include "agent/internal/store/audit_index.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal::audit {
namespace {

// Modes for a folder or file this writer creates, narrowed by the process umask.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

// Rows hold no Params, so entries rebuilt here always have empty Params; ParamsHash still
// identifies them.
Entry fromRow(const store::AuditRow& row) {
  Entry entry;
  entry.Seq = row.Seq;
  entry.TS = row.TS;
  entry.Op = row.Op;
  entry.Actor = row.Actor;
  entry.Target = row.Target;
  entry.Result = row.Result;
  entry.ParamsHash = row.ParamsHash;
  entry.ParamsSummary = row.ParamsSummary;
  entry.ErrorMessage = row.ErrorMessage;
  return entry;
}

}  // namespace

Result<std::unique_ptr<Writer>> Writer::New(store::Store* store, const std::string& path, Clock& clock) {
  if (store == nullptr) return fail("audit: store is required");
  if (path.empty()) return fail("audit: path is required");
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "audit.log" has no folder and skips makeDirs.
  if (!folder.empty()) {
    if (auto made = makeDirs(folder, kFolderMode); !made) return fail(wrap("audit mkdir", made.error()));
  }
  // O_APPEND makes every write land at the current end of the file, and O_CREAT creates it with
  // kFileMode when absent.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(fmt::format("audit open {}: {}", path, errnoText(errno)));
  return std::unique_ptr<Writer>(new Writer(store, path, fd, clock));
}

Writer::Writer(store::Store* store, std::string path, int fd, Clock& clock)
    : st_(store), path_(std::move(path)), clock_(clock), fd_(fd) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Status Writer::Append(Entry entry) {
  // Defaults are filled before the checks, so an empty Result never fails, while Op and Actor have
  // no default.
  if (entry.TS == 0) entry.TS = unixSeconds(clock_.now());
  if (entry.Result.empty()) entry.Result = ResultOK;
  if (entry.Op.empty()) return fail("audit: op is required");
  if (entry.Actor.empty()) return fail("audit: actor is required");
  // The hash is computed before the lock is taken.
  if (entry.ParamsHash.empty()) entry.ParamsHash = HashParams(entry.Params);

  // Holding the lock across insert and write keeps file lines in the order of their sequence
  // numbers.
  std::lock_guard lock(mu_);
  auto seq = store::InsertAudit(st_, store::AuditRow{
                                         .TS = entry.TS,
                                         .Op = entry.Op,
                                         .Actor = entry.Actor,
                                         .Target = entry.Target,
                                         .Result = entry.Result,
                                         .ParamsHash = entry.ParamsHash,
                                         .ParamsSummary = entry.ParamsSummary,
                                         .ErrorMessage = entry.ErrorMessage,
                                     });
  if (!seq) return fail(wrap("audit db insert", seq.error()));
  entry.Seq = *seq;
  // After Close the row is still stored and the call succeeds without writing a line.
  if (fd_ < 0) return {};

  auto line = encodeLine(entry);
  if (!line) return fail(wrap("audit marshal", line.error()));
  if (auto written = writeAll(fd_, *line, path_); !written) return fail(wrap("audit write", written.error()));
  return {};
}

Result<std::vector<Entry>> Writer::Tail(int n) {
  auto rows = store::TailAudit(st_, n);
  if (!rows) return fail(rows.error());
  std::vector<Entry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(fromRow(row));
  return entries;
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  // fd_ is cleared before closing, so a second Close returns success without closing again; EINTR
  // from close counts as success.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(osError("close", path_, errno));
  return {};
}

Status Append(Writer* writer, Entry entry) {
  if (writer == nullptr) return {};
  return writer->Append(std::move(entry));
}

Result<std::vector<Entry>> Tail(Writer* writer, int n) {
  // A null writer yields an empty list rather than an error.
  if (writer == nullptr) return std::vector<Entry>{};
  return writer->Tail(n);
}

Status Close(Writer* writer) {
  if (writer == nullptr) return {};
  return writer->Close();
}

}  // namespace tessal::audit
