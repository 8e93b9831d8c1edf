#include "agent/internal/ingress/forwarder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/full_descriptor_table.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/relay_bound_checks.h"

namespace tessal::ingress {
namespace {

namespace ts = tessal::testsupport;
using namespace std::chrono_literals;

// The gateway is another loopback address; the service listens on
// 127.0.0.1 at the same port, as the forwarder expects.
constexpr const char* kGateway = "127.0.0.2";

// The service listens on 127.0.0.1 at the port the forwarder takes on the gateway.
UniqueFd throughGateway(uint16_t servicePort) { return ts::connectTcp(kGateway, servicePort); }

TEST(Forwarder, ConnectionsOverTheBoundAreClosedAtOnce) {
  ts::LoopbackServer service(ts::echo);
  auto forwarder = Forwarder::Start(kGateway, service.port(), logging::New("error"), RelayBound(2));
  ASSERT_TRUE(forwarder) << forwarder.error().message();
  ts::expectConnectionsOverTheBoundClosedAtOnce(service, throughGateway);
}

TEST(Forwarder, ConnectionsIdleForTheLimitAreClosed) {
  ts::IdleTargets services(ts::scaled(300ms));
  RelayBound bound(RelayBound::kConnections, services.idle);
  std::vector<std::unique_ptr<Forwarder>> forwarders;
  for (uint16_t port : {services.echoing.port(), services.streaming.port(), services.flooding.port()}) {
    auto started = Forwarder::Start(kGateway, port, logging::New("error"), bound);
    ASSERT_TRUE(started) << started.error().message();
    forwarders.push_back(std::move(*started));
  }
  ts::expectIdleConnectionsClosed(services, throughGateway);
}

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
