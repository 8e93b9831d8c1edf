#include "agent/internal/ingress/forwarder.h"

#include <gtest/gtest.h>

#include "tests/support/full_descriptor_table.h"
#include "tests/support/loopback_tcp.h"

namespace tessal::ingress {
namespace {

namespace ts = tessal::testsupport;
using namespace std::chrono_literals;

// The gateway is another loopback address; the service listens on
// 127.0.0.1 at the same port, as the forwarder expects.
constexpr const char* kGateway = "127.0.0.2";

// Out of descriptors the accept thread neither spins nor ends: the forwarder
// relays again once descriptors are free.
TEST(Forwarder, OutOfDescriptorsPausesAcceptingAndServesAgain) {
  ts::LoopbackServer service(ts::echo);
  auto run = ts::runWithFullDescriptorTable(
      [&] {
        // The child's, until it exits.
        auto started = Forwarder::Start(kGateway, service.port(), logging::New("error"));
        return started.has_value() && started->release() != nullptr;
      },
      kGateway, service.port());
  ASSERT_EQ(run.failure, "");
  EXPECT_LT(run.cpu, 250ms) << "the accept loop spins";
  EXPECT_TRUE(run.servedAfterwards) << "the accept loop ended";
}

}  // namespace
}  // namespace tessal::ingress
