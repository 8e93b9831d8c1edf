/*
 * Tests the hosting overview card: apps with their bound addresses, then addresses bound to no
 * app. The expectations come from the visible texts and from the colours of named items. collect
 * walks only visible items, so rows left over from an earlier state do not count. The rows all
 * share one AppState and the card is shown again for each, so the colour and key checks at the end
 * see only the last row.
 */
#include <gtest/gtest.h>

#include "Design/theme.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using Service = HostingInstance::ServiceStatus;

// Every instance wants to be running; only the observed state and service health vary.
HostingInstance instance(const char* id, const char* instanceId, const char* templateId, const char* observed,
                         std::vector<Service> services = {}) {
  return {.id = id, .instanceId = instanceId, .templateId = templateId, .desiredState = "running",
          .observedState = observed, .servicesStatus = std::move(services)};
}

// The domain id is derived from its name, so each test domain stays unique.
HostingDomain domain(const char* name, std::optional<std::string> instance = {}, std::optional<int64_t> port = {}) {
  return {.id = std::string("d-") + name, .domain = name, .boundInstanceId = instance, .boundLocalPort = port};
}

// The visible items of that name under `from`, in reading order.
void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& out) {
  // A hidden item's whole subtree is skipped.
  if (!from->isVisible()) return;
  if (from->objectName() == name) out << from;
  for (QQuickItem* child : from->childItems()) collect(child, name, out);
}

class HostingOverviewCardTest : public ::testing::Test {
 protected:
  QList<QColor> colours(const QString& name) {
    QList<QQuickItem*> items;
    collect(h_.window().root(), name, items);
    QList<QColor> out;
    for (QQuickItem* item : items) out << item->property("color").value<QColor>();
    return out;
  }

  testing::ViewHarness h_;
};

TEST_F(HostingOverviewCardTest, AppsWithTheirAddressesThenAddressesWithoutAnApp) {
  const QString unboundTitle = "Addresses without an app";
  const QString unboundFooter = "Assign one to an app in the dashboard.";
  HostingDomain wiki = domain("wiki.localhost", "wiki-a1b2");
  wiki.certObservedState = "active";
  // The user name contains markup, to check that the tooltip shows it as plain text.
  wiki.basicAuthUser = "<b>ann</b>";
  HostingDomain docs = domain("docs.localhost", "wiki-a1b2");
  docs.certObservedState = "pending";
  docs.basicAuthUser = "";
  const std::vector<HostingInstance> three{
      instance("1", "wiki-a1b2", "wiki", "installed"), instance("2", "db", "db", "stopped"),
      instance("3", "api-x", "api", "installed", {Service{.health = "unhealthy"}})};

  struct Row {
    const char* name;
    std::vector<HostingInstance> instances;
    std::vector<HostingDomain> domains;
    std::optional<std::string> error;
    QStringList want;
  };
  // The count header covers every domain in the list, bound or not: the Unbound row's two free
  // domains read "2 addresses bound". "installed" shows as "running".
  const std::vector<Row> rows{
      {"Empty", {}, {}, {}, {"Apps", "0 addresses bound", "No apps installed yet. Install them from the dashboard."}},
      {"Unbound",
       {},
       {domain("a.localhost"), domain("b.localhost")},
       {},
       {"Apps", "2 addresses bound", "No apps installed yet.", unboundTitle, "a.localhost", "unassigned",
        "b.localhost", "unassigned", unboundFooter}},
      // A port's address and one of an app not listed are counted, not shown.
      {"Apps",
       three,
       {wiki, docs, domain("port.localhost", {}, 3000), domain("ghost.localhost", "gone-1"), domain("free.localhost")},
       "<i>hosting</i>: request failed",
       {"Apps", "5 addresses bound", "wiki-a1b2", "wiki", "running", "wiki.localhost", "docs.localhost", "db",
        "stopped", "api-x", "api", "error", "<i>hosting</i>: request failed", unboundTitle, "free.localhost",
        "unassigned", unboundFooter}},
  };
  AppState& app = h_.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.setInstances(row.instances);
    app.setDomains(row.domains);
    app.setHostingError(row.error);
    h_.show("HostingOverviewCard", {560, 520});
    EXPECT_EQ(h_.texts(), row.want);
    h_.grab(QStringLiteral("HostingOverviewCard-%1").arg(row.name));
  }
  // These colours come from the last row's three apps, in order: running is green, stopped is
  // secondary, error is red.
  EXPECT_EQ(colours("healthDot"), (QList<QColor>{Theme::systemGreen(), Theme::systemSecondary(), Theme::systemRed()}));
  // An active certificate is green and a pending one is secondary.
  EXPECT_EQ(colours("certificateLink"), (QList<QColor>{Theme::systemGreen(), Theme::systemSecondary()}));
  QList<QQuickItem*> keys;
  collect(h_.window().root(), "passwordKey", keys);
  ASSERT_EQ(keys.size(), 1);  // an empty user asks for no password
  EXPECT_EQ(keys[0]->property("tip").toString(), "Password protected (user: <b>ann</b>)");
}

// Paused apps are stopped, whatever the cloud last heard of them.
TEST_F(HostingOverviewCardTest, PausedAppsShowNoGreenDot) {
  AppState& app = h_.start();
  app.setInstances({instance("1", "wiki-a1b2", "wiki", "installed")});
  // The paused run state overrides the installed state the cloud reported.
  app.setRunState(RunState::paused);
  h_.show("HostingOverviewCard", {560, 300});
  EXPECT_EQ(h_.texts(), (QStringList{"Apps", "0 addresses bound", "wiki-a1b2", "wiki", "paused"}));
  // The only dot is secondary, not green.
  EXPECT_EQ(colours("healthDot"), QList<QColor>{Theme::systemSecondary()});
}

TEST_F(HostingOverviewCardTest, RowsFollowTheStateWithoutBeingShownAgain) {
  AppState& app = h_.start();
  app.setInstances({instance("1", "wiki-a1b2", "wiki", "installed")});
  h_.show("HostingOverviewCard", {560, 300});
  // The domain is bound after the card is shown, and the card must pick it up without being shown
  // again.
  app.setDomains({domain("wiki.localhost", "wiki-a1b2")});
  EXPECT_EQ(h_.texts(), (QStringList{"Apps", "1 address bound", "wiki-a1b2", "wiki", "running", "wiki.localhost"}));
}

}  // namespace
}  // namespace tessal::app
