/*
 * Checks lease parsing and gateway derivation together over a table of lease texts, then tries two
 * direct gatewayOf inputs.
 */
#include "Stack/guest_lease.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(GuestLeaseTest, LastMatchingBlockWins) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> address;
    std::optional<std::string> gateway;
  };
  // The prefix before kGuestMacAddress shows that only the end of the hw_address value has to
  // match.
  const std::string ours = "1,e2:8b:37:71:13:43";
  // Cases cover block order, a block missing a field, values leaking across blocks, a three-part
  // address that parses but has no gateway, unreadable input and a block left open.
  const Case cases[] = {
      {"two blocks", "{\n\tip_address=127.0.0.5\n\thw_address=" + ours + "\n}\n{\n ip_address=127.0.0.9 \n hw_address=" + ours + "\n}\n",
       "127.0.0.9", "127.0.0.1"},
      {"other mac after ours", "{\nip_address=127.0.0.5\nhw_address=" + ours + "\n}\n{\nip_address=127.0.0.7\nhw_address=1,aa:bb:cc:dd:ee:ff\n}",
       "127.0.0.5", "127.0.0.1"},
      {"block without an address", "{\nhw_address=" + ours + "\n}\n", std::nullopt, std::nullopt},
      {"address of the previous block does not leak", "{\nip_address=127.0.0.5\n}\n{\nhw_address=" + ours + "\n}\n",
       std::nullopt, std::nullopt},
      {"three-part address", "{\nip_address=127.0.5\nhw_address=" + ours + "\n}\n", "127.0.5", std::nullopt},
      {"garbage", std::string("\x01\xff}{ip_address=\n}}\n", 18), std::nullopt, std::nullopt},
      {"unclosed block", "{\nip_address=127.0.0.5\nhw_address=" + ours + "\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = guestAddressInLeases(c.text);
    EXPECT_EQ(address, c.address);
    // A gateway is expected only where an address was found.
    EXPECT_EQ(address ? gatewayOf(*address) : std::nullopt, c.gateway);
  }
  EXPECT_EQ(gatewayOf("10..0.7"), std::nullopt);  // empty parts dropped: three parts
  EXPECT_EQ(gatewayOf("10..0.0.7"), "10.0.0.1");
}

}  // namespace
}  // namespace tessal::app
