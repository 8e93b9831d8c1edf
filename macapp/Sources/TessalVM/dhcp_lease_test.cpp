/*
 * Tests the lease helpers against fixed text. leaseBlock renders one lease as a brace-delimited
 * block of tab-indented key=value lines. withLease rewrites a lease file's text: every earlier
 * block with the same hardware address is dropped, and the new block is appended after whatever
 * else is kept. writeLease applies this to a file on disk, keeping its permission bits and leaving
 * nothing else in the folder. A missing parent folder yields an error carrying the system text.
 */
#include "macapp/Sources/TessalVM/dhcp_lease.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/program_runner.h"

namespace tessal::vm {
namespace {

namespace tt = tessal::testsupport;

// The MAC address reappears in kOwnBlock twice, behind "1,", as both hw_address and identifier,
// and the lease value is written back in hex.
const Lease kLease{"tessal-vm", "172.17.0.1", "e2:8b:37:71:13:43", 0x6583b7a3};

const std::string kOwnBlock =
    "{\n\tname=tessal-vm\n\tip_address=172.17.0.1\n\thw_address=1,e2:8b:37:71:13:43\n"
    "\tidentifier=1,e2:8b:37:71:13:43\n\tlease=0x6583b7a3\n}\n";
const std::string kOtherBlock = "{\n\tname=other\n\tip_address=192.168.64.7\n\thw_address=1,aa:bb:cc:dd:ee:ff\n}\n";
// Indents hw_address with two spaces instead of a tab and is still treated as a block of the MAC,
// so matching does not rest on the exact indentation.
const std::string kStaleBlock = "{\n\tname=old\n\tip_address=192.168.64.2\n  hw_address=1,e2:8b:37:71:13:43\n}\n";

TEST(DhcpLeaseTest, BlockFormIsTheOneTheAppReads) { EXPECT_EQ(leaseBlock(kLease), kOwnBlock); }

TEST(DhcpLeaseTest, EarlierBlocksOfTheMacAreReplacedOthersKept) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  };
  // Each row is before → after; the stale row has two stale blocks around another, and both are
  // dropped while the other block keeps its place.
  const Row rows[] = {
      {"empty file", "", kOwnBlock},
      {"other lease kept", kOtherBlock, kOtherBlock + kOwnBlock},
      {"stale lease of the MAC dropped", kStaleBlock + kOtherBlock + kStaleBlock, kOtherBlock + kOwnBlock},
      {"text outside blocks kept", "# leases\n" + kStaleBlock, "# leases\n" + kOwnBlock},
      {"last line without line feed", kOtherBlock.substr(0, kOtherBlock.size() - 1), kOtherBlock + kOwnBlock},
      {"unclosed block kept", "{\n\tname=x\n", "{\n\tname=x\n" + kOwnBlock},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // withLease is pure text in, text out; a missing final line feed is restored before the new
    // block is appended.
    EXPECT_EQ(withLease(row.before, kLease), row.after);
  }
}

TEST(DhcpLeaseTest, FileIsRewrittenInPlaceKeepingItsMode) {
  tt::TempDir dir;
  auto file = dir.path() / "dhcpd_leases";

  // The first write creates the file with mode 0644.
  ASSERT_TRUE(writeLease(file, kLease));
  EXPECT_EQ(tt::readText(file), kOwnBlock);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  tt::writeText(file, kStaleBlock + kOtherBlock);
  ::chmod(file.c_str(), 0640);
  // After the mode is narrowed to 0640, the rewrite keeps it and drops the stale block of the same
  // MAC.
  ASSERT_TRUE(writeLease(file, kLease));
  EXPECT_EQ(tt::readText(file), kOtherBlock + kOwnBlock);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A single entry in the folder shows that no helper file was left beside the lease file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

TEST(DhcpLeaseTest, UnwritableFolderIsAnError) {
  tt::TempDir dir;
  // The parent folder does not exist, so the write fails.
  auto result = writeLease(dir.path() / "missing" / "dhcpd_leases", kLease);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("no such file or directory"), std::string::npos)
      << result.error().message();
}

}  // namespace
}  // namespace tessal::vm
