/*
 * Checks the exact set and get texts. A table of replies shows which handshake and counter values
 * readUapiCounters keeps: the last line per key, with signs allowed and non-numbers, empty keys
 * and empty values dropped.
 */
#include "macapp/Sources/TessalHelper/uapi_text.h"

#include <gtest/gtest.h>

namespace tessal::helper {
namespace {

// Pins the set text byte for byte, so a reordered line or a changed keepalive shows up here.
TEST(UapiText, SetTextInItsFixedOrder) {
  EXPECT_EQ(uapiSetText("aa", "bb", "127.0.0.1", 51820, "10.137.0.1/32"),
            "set=1\nprivate_key=aa\nreplace_peers=true\npublic_key=bb\nendpoint=127.0.0.1:51820\n"
            "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.137.0.1/32\n\n");
  EXPECT_EQ(kUapiGetText, "get=1\n\n");
}

TEST(UapiText, CountersFromAQueryAnswer) {
  struct Row {
    const char* name;
    std::string reply;
    std::optional<int64_t> handshake, rx, tx;
  };
  // Keys absent from a reply are expected as nullopt. "+-1" is no number, so the handshake stays
  // empty in the sign row.
  const Row rows[] = {
      {"one peer",
       "private_key=00\nlisten_port=4242\npublic_key=11\nlast_handshake_time_sec=1700000000\n"
       "last_handshake_time_nsec=5\nrx_bytes=92\ntx_bytes=148\nerrno=0\n\n",
       1700000000, 92, 148},
      {"second peer wins", "public_key=1\nrx_bytes=1\ntx_bytes=2\npublic_key=2\nrx_bytes=30\ntx_bytes=40\n",
       std::nullopt, 30, 40},
      {"last value not a number", "rx_bytes=5\ntx_bytes=6\nrx_bytes=lots\n", std::nullopt, std::nullopt, 6},
      {"empty answer", "", std::nullopt, std::nullopt, std::nullopt},
      {"leading equals dropped, signs", "==rx_bytes=+7\ntx_bytes=-3\nlast_handshake_time_sec=+-1\n", std::nullopt, 7,
       -3},
      {"no key or no value skipped", "=\nrx_bytes=\n=5\ntx_bytes=9\n", std::nullopt, std::nullopt, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh status for each row, so no value carries over from the previous reply.
    helperkit::TunnelStatus status;
    readUapiCounters(row.reply, status);
    EXPECT_EQ(status.lastHandshakeSec, row.handshake);
    EXPECT_EQ(status.rxBytes, row.rx);
    EXPECT_EQ(status.txBytes, row.tx);
  }
}

}  // namespace
}  // namespace tessal::helper
