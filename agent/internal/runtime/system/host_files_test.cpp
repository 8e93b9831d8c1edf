/*
 * Tests extractTarGz, writeIfDifferent and download against archives built with libarchive and
 * against a local HTTP server. Each test works inside a TempDir and checks both the result and
 * what is left on disk. Nothing may remain in the way of working folders or temporary files, and
 * after a failure the earlier file must be unchanged.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/runtime/system/download.h"
#include "agent/internal/runtime/system/host_files.h"
#include "agent/internal/runtime/system/tgz.h"
#include "common/test_http_server.h"
#include "tests/support/program_runner.h"

namespace tessal::system {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// One archive entry for writeTgz; the defaults give a regular file with mode 0755.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  // for a link: its target
  mode_t perm = 0755;
  // A sparse file of this size: the content at its start, a hole after it.
  la_int64_t sparseSize = 0;
};

// An ASSERT in this void helper returns from the helper only, so the calling test carries on
// without an archive.
void writeTgz(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
    const auto length = static_cast<la_int64_t>(e.content.size());
    // The header size is 0 for any entry that is not a regular file, the sparse size when one is
    // given, and otherwise the content length. For example, {"big", "tail", sparseSize 16 MiB}
    // declares 16 MiB but carries only 4 bytes.
    archive_entry_set_size(entry, e.type != AE_IFREG ? 0 : e.sparseSize > 0 ? e.sparseSize : length);
    // One data region at offset 0, as long as the content; the rest of the declared size is a
    // hole.
    if (e.sparseSize > 0) archive_entry_sparse_add_entry(entry, 0, length);
    archive_write_header(a, entry);
    // Only the content bytes are written, even for a sparse entry.
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(ExtractTarGz, TakesFilesAndFoldersAndSkipsEscapesAndLinks) {
  TempDir dir;
  const fs::path tgz = dir.path() / "a.tgz";
  // The archive mixes entries that are kept with entries that must be skipped: a parent escape, an
  // absolute path and a symlink. "./lib/../ok" stays inside the destination and lands as "ok".
  writeTgz(tgz, {{"ollama", AE_IFREG, "#!/bin/sh\n", 0700},
                 {"lib/", AE_IFDIR, "", 0755},
                 {"lib/data.bin", AE_IFREG, "data", 0400},
                 {"../evil", AE_IFREG, "x"},
                 {"/etc/passwd-tessal-test", AE_IFREG, "x"},
                 {"link", AE_IFLNK, "/etc/passwd"},
                 {"./lib/../ok", AE_IFREG, "ok"}});
  const fs::path dest = dir.path() / "bin" / "ollama-0123456789abcdef";
  fs::create_directories(dest);
  // A leftover from an earlier unpack, used to show that the destination is replaced as a whole.
  writeText(dest / "stale", "from an earlier unpack");

  ASSERT_TRUE(extractTarGz(tgz.string(), dest.string()).has_value());
  EXPECT_TRUE(isExecutable((dest / "ollama").string()));
  EXPECT_EQ(readText(dest / "lib/data.bin"), "data");
  // Owner read and write are added to the entry's bits.
  EXPECT_EQ(fs::status(dest / "lib/data.bin").permissions(), fs::perms(0600));
  EXPECT_EQ(readText(dest / "ok"), "ok");
  // The stale file is gone, so the folder was replaced rather than merged into.
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "evil"));
  // The absolute entry was not written outside the destination.
  EXPECT_FALSE(fs::exists("/etc/passwd-tessal-test"));
  // No working folder is left beside the destination.
  EXPECT_FALSE(fs::exists(dest.string() + ".extract.tmp"));
}

TEST(ExtractTarGz, NotAnArchiveLeavesNoWorkingFolder) {
  TempDir dir;
  writeText(dir.path() / "bad.tgz", "not gzip at all");
  auto r = extractTarGz((dir.path() / "bad.tgz").string(), (dir.path() / "out").string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir.path() / "out.extract.tmp"));
  // A failed unpack creates neither the destination nor its working folder.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(ExtractTarGz, RefusesWhatUnpacksPastTheLimitAndWritesHolesAsData) {
  constexpr la_int64_t kGiB = la_int64_t{1} << 30;
  const TarEntry program{"ollama", AE_IFREG, "#!/bin/sh\n", 0755};
  struct Row {
    const char* name;
    std::vector<TarEntry> entries;
    uint64_t cap;
    std::string error;  // a fragment; empty: unpacked
  };
  // In row two, the program's 10 bytes plus 600 for "a" fit under 1024, and "b" takes the total to
  // 1210, so the error names "b". In row three, kGiB << 20 is 2^50 bytes and there is no cap, so
  // the free space is what refuses the archive.
  const std::vector<Row> rows = {
      // A cap well under any disk's free space, so the cap is what binds.
      {"sparse entry past the cap", {program, {"big", AE_IFREG, "tail", 0644, 16 << 20}}, 4 << 20,
       "archive entry \"big\": archive unpacks to more than 4194304 bytes (the cap)"},
      {"files together past the cap", {program, {"a", AE_IFREG, std::string(600, 'a')}, {"b", AE_IFREG, std::string(600, 'b')}},
       1024, "archive entry \"b\": archive unpacks to more than 1024 bytes (the cap)"},
      {"sparse entry past the free space", {program, {"big", AE_IFREG, "tail", 0644, kGiB << 20}}, UINT64_MAX,
       "archive unpacks to more than "},
      {"sparse entry within the limits", {program, {"lib.so", AE_IFREG, "head", 0644, 1 << 20}}, kUnpackCap, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path tgz = dir.path() / "a.tgz";
    writeTgz(tgz, row.entries);
    const fs::path dest = dir.path() / "ollama-0123456789abcdef";
    fs::create_directories(dest);
    // The earlier unpack; after a failure it must still be the only file in the folder.
    writeText(dest / "ollama", "from an earlier unpack");

    // The third argument is the cap; the last row passes the built-in kUnpackCap.
    auto r = extractTarGz(tgz.string(), dest.string(), row.cap);
    EXPECT_FALSE(fs::exists(dest.string() + ".extract.tmp"));
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(row.error), std::string::npos) << r.error().message();
      // With no cap, the limit reached is the free space, and the message says so.
      if (row.cap == UINT64_MAX) {
        EXPECT_NE(r.error().message().find("(the free space of "), std::string::npos);
      }
      // Nothing half-installed: the earlier unpack stays whole.
      EXPECT_EQ(readText(dest / "ollama"), "from an earlier unpack");
      EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), 1);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const fs::path lib = dest / "lib.so";
    const std::string text = readText(lib);
    // The file has its full declared size of 1 MiB.
    ASSERT_EQ(text.size(), size_t{1} << 20);
    EXPECT_TRUE(text.starts_with("head"));
    // Every byte after "head", from offset 4 on, is zero, so the hole reads back as zeros.
    EXPECT_EQ(text.find_first_not_of('\0', 4), std::string::npos);
    // Every byte is on disk: the hole was written, not skipped.
    struct stat st {};
    ASSERT_EQ(::stat(lib.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so an allocation at least as large as the file shows that
    // the hole was allocated.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, text.size());
  }
}

TEST(WriteIfDifferent, WritesOnlyChangesAndNeverThroughALink) {
  TempDir dir;
  const std::string path = (dir.path() / "svc.plist").string();
  auto first = writeIfDifferent(path, "one", 0644);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // The mode is changed by hand so that the next call has to restore it.
  fs::permissions(path, fs::perms(0600));
  auto same = writeIfDifferent(path, "one", 0644);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // With the same content there is no rewrite and the call returns false, but the mode is set back
  // to 0644.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  // A link planted at the path is replaced, one at the old temporary name
  // is not written through, and the target of both stays untouched.
  writeText(dir.path() / "outside", "keep");
  fs::remove(path);
  fs::create_symlink(dir.path() / "outside", path);
  // A link at the old temporary name; the write must not go through it.
  fs::create_symlink(dir.path() / "outside", path + ".tmp");
  auto changed = writeIfDifferent(path, "two", 0644);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(readText(dir.path() / "outside"), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readText(path), "two");
  // Nothing else was left behind: the folder holds the file, the outside
  // file and the planted link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
}

// SHA-256 of "program bytes".
const std::string kBody = "program bytes";

// The expected digest comes from the same Sha256 class, so no hex value is written into the test.
std::string digestOf(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.hex();
}

TEST(Download, VerifiesTheDigestAndLeavesNothingPartial) {
  TempDir dir;
  // Routes: /moved redirects to /prog with a relative Location, /prog serves kBody, /cut promises
  // 100 bytes but sends 7, and anything else gets a 404.
  tessal::testing::TestHttpServer server([](const tessal::testing::RecordedRequest& r) {
    if (r.target == "/moved") return std::string("HTTP/1.1 302 Found\r\nLocation: /prog\r\nContent-Length: 0\r\n\r\n");
    if (r.target == "/prog") return tessal::testing::httpAnswer(200, kBody, "application/octet-stream");
    if (r.target == "/cut") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nprogram");
    return tessal::testing::httpAnswer(404, "nope", "text/plain");
  });
  const std::string dest = (dir.path() / "ollama").string();
  const std::string want = digestOf(kBody);

  auto ok = download({}, server.url() + "/moved", dest, want, 0755);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readText(dest), kBody);
  // The 0755 passed to download shows up as all three execute bits.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms(0111), fs::perms(0111));
  auto hashed = fileSHA256(dest);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, want);

  struct Row {
    const char* name;
    std::string path;
    std::string want;
    std::string error;
  };
  // Messages are compared whole; the cut-off body's error carries no "download <url>" prefix.
  const std::vector<Row> rows = {
      {"tampered", "/prog", std::string(64, 'a'),
       "download " + server.url() + "/prog: sha256 mismatch (got " + want + ", want " + std::string(64, 'a') + ")"},
      {"missing", "/missing", want, "download " + server.url() + "/missing: HTTP 404"},
      {"cut off", "/cut", want, "unexpected EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = download({}, server.url() + row.path, dest, row.want, 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    // The earlier program stays as it was; no temporary file is left.
    EXPECT_EQ(readText(dest), kBody);
    // The folder holds only the earlier program.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  }
}

}  // namespace
}  // namespace tessal::system
