/*
 * Renders the hosting pages in a view harness against app state set through AppState setters, and
 * checks their texts and the URLs their buttons open. The reverse-proxy card gets its domains and
 * dangling ports before each show. The page test reads the fake opener's recorded URLs, which it
 * clears on each row, so their indices follow the order of the presses.
 */
#include <gtest/gtest.h>

#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

const QString kProxyFooter =
    "Addresses that point at a service you run directly on this computer. They are public while bound, so remove "
    "the binding in the dashboard when you are done.";
const QString kInstallFooter = "Installing apps and binding addresses happens in the dashboard for now.";

// An enrolment whose device id, device-7, is what the enrolled store and dashboard URLs are
// expected to carry.
MacEnrollment enrolled() { return {"device-7", "host", "", "10.137.0.7", "", "127.0.0.1", 51820}; }

// A domain with id "d-<name>" on the given local port. nullopt, 0 and negative ports are used
// below as unbound.
HostingDomain onPort(const char* name, std::optional<int64_t> port) {
  return {.id = std::string("d-") + name, .domain = name, .boundLocalPort = port};
}

// The warning the card shows under an address whose port is in the dangling set, e.g.
// dangling(3000) names ":3000".
QString dangling(int port) {
  return QStringLiteral(
             "Nothing is listening on :%1. The address shows an error, and anything you later start on this port "
             "would be public. Remove the binding if it is unused.")
      .arg(port);
}

TEST(ReverseProxiesCardTest, AddressesOnLocalPortsByPortEachLiveOrWarned) {
  struct Row {
    const char* name;
    std::vector<HostingDomain> domains;
    std::set<int> dangling;
    QStringList want;
  };
  const QStringList head{"Exposed local ports", "[Manage in dashboard]"};
  // Empty: no port, port 0 and port -1 all count as unbound, so the card shows only its empty line
  // and footer. Ports: only 3000 is dangling, so both of its rows carry the warning and 8081 reads
  // live.
  const std::vector<Row> rows{
      {"Empty",
       {onPort("none.localhost", std::nullopt), onPort("zero.localhost", 0), onPort("minus.localhost", -1)},
       {},
       head + QStringList{"None bound. You can point an address at a local port in the dashboard.", kProxyFooter}},
      // Two addresses on one port are two rows; 3000 comes before 8081.
      {"Ports",
       {onPort("api.localhost", 8081), onPort("a.localhost", 3000), onPort("b.localhost", 3000)},
       {3000},
       head + QStringList{"a.localhost", "localhost:3000", "no local server", dangling(3000), "b.localhost",
                          "localhost:3000", "no local server", dangling(3000), "api.localhost", "localhost:8081",
                          "live", kProxyFooter}},
  };
  testing::ViewHarness h;
  AppState& app = h.start();
  // The rows share one harness and app, so each row sets both the domains and the dangling ports
  // again before showing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.setDomains(row.domains);
    app.setDanglingLocalPorts(row.dangling);
    h.show("ReverseProxiesCard", {560, 420});
    EXPECT_EQ(h.texts(), row.want);
    h.grab(QStringLiteral("ReverseProxiesCard-%1").arg(row.name));
  }
  // Each proxy row's object name joins address and port, so the two addresses on port 3000 stay
  // distinct.
  EXPECT_NE(h.find("proxy-a.localhost:3000"), nullptr);
  EXPECT_NE(h.find("proxy-b.localhost:3000"), nullptr);
}

TEST(ServicePagesTest, ThePagesOpenTheStoreAndTheDashboardForThisComputer) {
  struct Row {
    const char* name;
    std::optional<MacEnrollment> enrollment;
    QStringList want;
    const char* store;
    const char* dashboard;
  };
  const QStringList install{"Install and manage", "[Install an app]", "[Open in dashboard]", kInstallFooter};
  // Not enrolled: store and dashboard URLs have no device. Enrolled: the device id is added as a
  // query on the store URL and as a path on the dashboard URL, and the Apps heading and address
  // count appear.
  const std::vector<Row> rows{
      {"NotEnrolled", std::nullopt, QStringList{"Set up this computer to install apps."} + install,
       "https://web.localhost/app/add-template", "https://dashboard.localhost"},
      {"Enrolled", enrolled(),
       QStringList{"Apps", "0 addresses bound", "No apps installed yet. Install them from the dashboard."} + install,
       "https://web.localhost/app/add-template?device=device-7", "https://dashboard.localhost/app/devices/device-7"},
  };
  testing::ViewHarness h;
  AppConfig config = AppConfig::shared();
  config.dashboardURL = QUrl("https://dashboard.localhost");
  config.webappURL = QUrl("https://web.localhost");
  AppState& app = h.start(config);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.setEnrollment(row.enrollment);
    // Cleared on each row, so indices 0 and 1 are this row's install press and dashboard press.
    h.f.opener.opened.clear();
    h.show("HostingTab", {620, 420});
    EXPECT_EQ(h.texts(), row.want);
    h.grab(QStringLiteral("HostingTab-%1").arg(row.name));
    h.press("installApp");
    h.press("openInDashboard");
    ASSERT_EQ(h.f.opener.opened.size(), 2u);
    EXPECT_EQ(h.f.opener.opened[0].toString(), row.store);
    EXPECT_EQ(h.f.opener.opened[1].toString(), row.dashboard);

    h.show("SystemServicesTab", {620, 420});
    h.press("manageInDashboard");
    ASSERT_EQ(h.f.opener.opened.size(), 3u);
    // The system services page's Manage button opens the same URL as the hosting tab's Open in
    // dashboard.
    EXPECT_EQ(h.f.opener.opened[2], h.f.opener.opened[1]);
  }
}

}  // namespace
}  // namespace tessal::app
