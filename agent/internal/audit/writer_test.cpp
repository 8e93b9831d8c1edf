/*
 * Tests the audit writer against a real store opened in a fresh temporary folder, with a fake
 * clock and a fake credential store. Each test appends through writer_, then checks the audit
 * file's lines and, through Tail, the store's index; both carry the same sequence number. Table
 * tests give each row a name, an input and the expected text, and SCOPED_TRACE names the failing
 * row. The fixture's writer logs to logs/audit.log under the temporary folder, so New must create
 * the logs folder itself.
 */
#include "agent/internal/audit/writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/audit/params_hash.h"
#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/store/audit_index.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "common/json.h"

namespace tessal::audit {
namespace {

namespace fs = std::filesystem;

// Splits the file into lines without their line feeds; a missing file gives an empty list, since
// the stream then reads nothing.
std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns the whole file as one string with its line feeds kept, so tests can compare exact bytes;
// a missing file gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the line's seq member, or -1 when the line is not JSON or seq cannot be read as an
// integer; the EXPECT also marks the test failed for a line that does not parse.
int64_t seqOf(const std::string& line) {
  auto doc = json::parse(line);
  EXPECT_TRUE(doc.has_value()) << line;
  if (!doc) return -1;
  auto seq = json::getInt64(*doc, "seq");
  return seq && *seq ? **seq : -1;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "audit-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ then holds the created folder's name.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    auto st = store::Store::Open((dir_ / "state.db").string(), credentials_, clock_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = std::move(*st);
    // The store is opened first because the writer keeps a pointer to it.
    auto w = Writer::New(store_.get(), logPath().string(), clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    writer_ = std::move(*w);
  }
  void TearDown() override {
    // The writer is released first: it holds a raw pointer into the store, which must outlive it.
    writer_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path logPath() const { return dir_ / "logs" / "audit.log"; }

  // Gives an entry with only the two members Append requires; everything else stays empty, for
  // Append to fill or leave out.
  static Entry entry(std::string op, std::string actor = "tessalctl") {
    Entry e;
    e.Op = std::move(op);
    e.Actor = std::move(actor);
    return e;
  }

  fs::path dir_;
  FakeClock clock_;
  credstore::FakeCredentialStore credentials_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Writer> writer_;
};

TEST_F(WriterTest, LineHasFieldsInOrderAndLeavesOutEmptyOnes) {
  struct Row {
    const char* name;
    Entry entry;
    std::string want;  // without "seq" and the line feed, which the test adds
  };
  // Sets every member, so the writer fills nothing and the expected line shows each field.
  Entry full = entry("domain.set_basic_auth");
  full.TS = 42;
  full.Target = "a.localhost";
  full.Result = std::string(ResultError);
  full.Params = {{"user", "admin"}, {"domain", "a.localhost"}};
  full.ParamsHash = "sha256:given";
  full.ParamsSummary = "user=admin";
  full.ErrorMessage = "password must be at least 8 characters";

  Entry escaped = entry("security.deny", "backend");
  escaped.TS = 7;
  escaped.Target = "<b>&";
  escaped.Result = std::string(ResultDenied);
  // Params are given out of order and include a nested object. The line must show keys sorted at
  // each level: a before z, and c before d.
  escaped.Params = {{"z", 1}, {"a", nlohmann::json::parse(R"({"d": 1.5, "c": [true, null]})")}};
  escaped.ParamsHash = "h";
  escaped.ErrorMessage = "line\xE2\x80\xA8sep";

  // The second row relies on Append's defaults: ts from the fake clock (1700000000), result ok,
  // and params_hash sha256:empty for empty Params. Its empty target, params, summary and error are
  // left out of the line.
  const Row rows[] = {
      {"every member", full,
       R"("ts":42,"op":"domain.set_basic_auth","actor":"tessalctl","target":"a.localhost","result":"error",)"
       R"("params":{"domain":"a.localhost","user":"admin"},"params_hash":"sha256:given",)"
       R"("params_summary":"user=admin","error":"password must be at least 8 characters"})"},
      {"only required members, defaults filled", entry("agent.start", "agent"),
       R"("ts":1700000000,"op":"agent.start","actor":"agent","result":"ok","params_hash":"sha256:empty"})"},
      {"escapes and sorted nested params", escaped,
       R"("ts":7,"op":"security.deny","actor":"backend","target":"\u003cb\u003e\u0026","result":"denied",)"
       R"("params":{"a":{"c":[true,null],"d":1.5},"z":1},"params_hash":"h","error":"line\u2028sep"})"},
  };
  std::string want;
  int64_t seq = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto appended = writer_->Append(row.entry);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    // Each expected line is seq followed by the row's text. The first row gives
    // {"seq":1,"ts":42,... and a line feed; the counter matches because the fresh index numbers
    // from 1.
    want += fmt::format("{{\"seq\":{},{}\n", ++seq, row.want);
  }
  // Compares exact bytes, so member order, escaping and the trailing line feed all count.
  EXPECT_EQ(readAll(logPath()), want);
}

TEST_F(WriterTest, ComputesParamsHashWhenEmpty) {
  Entry e = entry("agent.start", "agent");
  e.Params = {{"version", "linux-abc"}};
  ASSERT_TRUE(writer_->Append(e).has_value());
  auto tail = writer_->Tail(1);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 1u);
  // Tail drops Params but keeps the hash, so the stored hash is compared with HashParams of the
  // same params.
  EXPECT_EQ((*tail)[0].ParamsHash, HashParams(e.Params));
  EXPECT_NE((*tail)[0].ParamsHash, "sha256:empty");
}

TEST_F(WriterTest, RefusesMissingOpOrActorAndWritesNothing) {
  struct Row {
    const char* name;
    Entry entry;
    const char* want;
  };
  // The neither row shows that op is checked before actor.
  const Row rows[] = {
      {"no op", entry("", "agent"), "audit: op is required"},
      {"no actor", entry("agent.start", ""), "audit: actor is required"},
      {"neither", entry("", ""), "audit: op is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = writer_->Append(row.entry);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.want);
  }
  // Refused entries leave both the file and the index empty.
  EXPECT_EQ(readAll(logPath()), "");
  auto tail = writer_->Tail(0);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->empty());
}

TEST_F(WriterTest, TailListsIndexNewestFirstWithoutParams) {
  // Makes 55 appends, five more than Tail's default of 50. Odd numbers get a target, so empty
  // targets are checked as well.
  for (int i = 1; i <= 55; ++i) {
    Entry e = entry(fmt::format("op.{}", i));
    e.Params = {{"i", i}};
    e.Target = i % 2 ? "odd" : "";
    ASSERT_TRUE(writer_->Append(e).has_value());
  }
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 55u);

  // Tail(0) falls back to 50 entries, newest first: index 0 is seq 55 and index 49 is seq 6.
  auto tail = writer_->Tail(0);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  ASSERT_EQ(tail->size(), 50u);
  for (size_t k = 0; k < tail->size(); ++k) {
    const Entry& got = (*tail)[k];
    const int64_t seq = 55 - static_cast<int64_t>(k);
    SCOPED_TRACE(seq);
    EXPECT_EQ(got.Seq, seq);
    EXPECT_EQ(seqOf(lines[seq - 1]), seq);  // the file's line carries the same number
    EXPECT_EQ(got.Op, fmt::format("op.{}", seq));
    EXPECT_EQ(got.Target, seq % 2 ? "odd" : "");
    EXPECT_EQ(got.Result, "ok");
    // The fake clock is not advanced, so every entry carries the same ts.
    EXPECT_EQ(got.TS, 1'700'000'000);
    EXPECT_EQ(got.ParamsHash, HashParams({{"i", seq}}));
    EXPECT_TRUE(got.Params.empty());
  }
  auto three = writer_->Tail(3);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  // The newest three are 55, 54 and 53, so the last one is 53.
  EXPECT_EQ((*three)[2].Seq, 53);
}

TEST_F(WriterTest, ClosedWriterStillIndexesButWritesNoLine) {
  ASSERT_TRUE(writer_->Append(entry("instance.upsert")).has_value());
  ASSERT_TRUE(writer_->Close().has_value());
  // A second Close must also succeed.
  ASSERT_TRUE(writer_->Close().has_value());
  // This append is still indexed as seq 2, though no line is written for it.
  ASSERT_TRUE(writer_->Append(entry("instance.delete")).has_value());

  EXPECT_EQ(readLines(logPath()).size(), 1u);
  auto tail = writer_->Tail(10);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].Op, "instance.delete");
  EXPECT_EQ((*tail)[0].Seq, 2);
}

TEST_F(WriterTest, ConcurrentAppendsGiveWholeLinesInSequenceOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  {
    // The jthreads join when the block ends, so all appends are done before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          Entry e = entry("instance.upsert");
          e.Target = fmt::format("thread-{}", t);
          // Lines big enough that encoding and writing one outlasts an insert,
          // so a write outside the lock would show as lines out of order.
          e.Params = {{"blob", std::string(32768 + t, 'x')}, {"i", i}};
          EXPECT_TRUE(writer_->Append(e).has_value());
        }
      });
    }
  }
  const auto lines = readLines(logPath());
  // 8 threads times 40 appends gives 320 lines. Each line must parse on its own, and seq k+1 must
  // sit at index k, so no line is torn or out of order.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_EQ(seqOf(lines[k]), static_cast<int64_t>(k + 1)) << lines[k].substr(0, 80);
  }
}

TEST_F(WriterTest, FailedLineWriteKeepsIndexRowAndLeavesGap) {
  // Writes to /dev/full fail with ENOSPC after the index insert succeeded.
  auto full = Writer::New(store_.get(), "/dev/full", clock_);
  // The second writer shares the store, so its index insert takes seq 2, between the main writer's
  // 1 and 3.
  ASSERT_TRUE(full.has_value()) << full.error().message();

  ASSERT_TRUE(writer_->Append(entry("op.one")).has_value());
  auto failed = (*full)->Append(entry("op.two"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "audit write: write /dev/full: no space left on device");
  ASSERT_TRUE(writer_->Append(entry("op.three")).has_value());

  const auto lines = readLines(logPath());
  // The main file holds 1 and 3, with a gap where op.two's line failed. The index still holds all
  // three, with op.two in the middle of the newest-first order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(seqOf(lines[0]), 1);
  EXPECT_EQ(seqOf(lines[1]), 3);
  auto tail = writer_->Tail(0);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 3u);
  EXPECT_EQ((*tail)[1].Op, "op.two");
}

TEST_F(WriterTest, UnencodableParamsKeepIndexRowWithoutLine) {
  Entry e = entry("instance.upsert");
  // NaN has no JSON form, so encoding the line fails after the index insert.
  e.Params = {{"n", std::numeric_limits<double>::quiet_NaN()}};
  auto got = writer_->Append(e);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("audit marshal: ", 0), 0u) << got.error().message();
  EXPECT_EQ(readAll(logPath()), "");
  auto tail = writer_->Tail(1);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 1u);
  // The index row records sha256:error, the hash filled in for params that cannot be encoded.
  EXPECT_EQ((*tail)[0].ParamsHash, "sha256:error");
}

TEST_F(WriterTest, FailedIndexInsertWritesNoLine) {
  // With the store closed the insert fails, and no line may be written for a row that has no
  // number.
  ASSERT_TRUE(store_->Close().has_value());
  auto got = writer_->Append(entry("instance.upsert"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("audit db insert: insert audit: ", 0), 0u) << got.error().message();
  EXPECT_EQ(readAll(logPath()), "");
}

TEST_F(WriterTest, NewRefusesBadArgumentsAndPaths) {
  // Makes a plain file to stand where a folder is needed, and a folder to stand where the file is
  // needed.
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directories(dir_ / "a-folder");
  struct Row {
    const char* name;
    store::Store* store;
    std::string path;
    std::string want;
  };
  // The rows cover each check New makes, in order: store, path, folder creation, then opening.
  const Row rows[] = {
      {"no store", nullptr, (dir_ / "x.log").string(), "audit: store is required"},
      {"empty path", store_.get(), "", "audit: path is required"},
      {"parent is a file", store_.get(), (dir_ / "plain-file" / "sub" / "audit.log").string(),
       fmt::format("audit mkdir: mkdir {}: not a directory", (dir_ / "plain-file").string())},
      {"path is a folder", store_.get(), (dir_ / "a-folder").string(),
       fmt::format("audit open {}: is a directory", (dir_ / "a-folder").string())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Writer::New(row.store, row.path, clock_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.want);
  }
}

TEST_F(WriterTest, NewCreatesPrivateFoldersAndAppendsToExistingFile) {
  // Fixes the umask at 022 so the process mask cannot strip the group bits the checks expect. It
  // is restored once both writers exist.
  const mode_t oldMask = ::umask(022);
  const fs::path nested = dir_ / "new" / "deeper" / "audit.log";
  auto fresh = Writer::New(store_.get(), nested.string(), clock_);
  fs::create_directories(dir_ / "kept");
  // The kept folder and file are set to 0700 and 0600 beforehand; New must leave these modes as
  // they are.
  fs::permissions(dir_ / "kept", fs::perms::owner_all);
  std::ofstream(dir_ / "kept" / "audit.log") << "earlier line\n";
  fs::permissions(dir_ / "kept" / "audit.log", fs::perms::owner_read | fs::perms::owner_write);
  auto existing = Writer::New(store_.get(), (dir_ / "kept" / "audit.log").string(), clock_);
  ::umask(oldMask);

  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_ / "new"), 0750u);
  EXPECT_EQ(mode(dir_ / "new" / "deeper"), 0750u);
  EXPECT_EQ(mode(nested), 0640u);
  EXPECT_EQ(mode(dir_ / "kept"), 0700u);
  EXPECT_EQ(mode(dir_ / "kept" / "audit.log"), 0600u);

  // The earlier line stays first, which shows the file was opened for appending and not truncated.
  ASSERT_TRUE((*existing)->Append(entry("op.later")).has_value());
  const auto lines = readLines(dir_ / "kept" / "audit.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

// The free functions accept a null writer, so this test needs no fixture.
TEST(AbsentWriter, DoesNothingAndSucceeds) {
  Entry e;
  e.Op = "agent.start";
  e.Actor = "agent";
  EXPECT_TRUE(Append(nullptr, e).has_value());
  auto tail = Tail(nullptr, 5);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->empty());
  EXPECT_TRUE(Close(nullptr).has_value());
}

}  // namespace
}  // namespace tessal::audit
