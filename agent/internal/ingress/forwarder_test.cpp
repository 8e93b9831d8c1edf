#include "agent/internal/ingress/forwarder.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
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

// Many copy chunks each way arrive whole and in order; then the client's end
// of stream closes the connection on both sides (there is no half-close).
TEST(Forwarder, LargeStreamsArriveWholeBothWaysAndTheClientsEndClosesBoth) {
  std::string upload;
  for (int i = 0; upload.size() < (4u << 20); ++i) upload += std::to_string(i) + ";";
  const std::string download(upload.rbegin(), upload.rend());
  std::promise<bool> serviceSawEnd;
  ts::LoopbackServer service([&](int fd) {
    if (ts::readBytes(fd, upload.size(), 60s) != upload) return;
    ts::sendAll(fd, download);
    bool ended = false;
    ts::readToEnd(fd, 20s, &ended);
    serviceSawEnd.set_value(ended);
  });
  auto forwarder = Forwarder::Start(kGateway, service.port(), logging::New("error"));
  ASSERT_TRUE(forwarder) << forwarder.error().message();

  auto client = throughGateway(service.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(ts::sendAll(client.get(), upload));
  EXPECT_TRUE(ts::readBytes(client.get(), download.size(), 60s) == download) << "the download differs";
  auto ended = serviceSawEnd.get_future();
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  bool clientSawEnd = false;
  EXPECT_EQ(ts::readToEnd(client.get(), 20s, &clientSawEnd), "");
  EXPECT_TRUE(clientSawEnd);
  ASSERT_EQ(ended.wait_for(ts::scaled(20s)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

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
