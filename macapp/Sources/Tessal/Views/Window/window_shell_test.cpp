#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/app/view_harness.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// The window shell over the app's state: its sidebar per mode, the
// selection's fallback when the mode changes, and the notices.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.show("WindowShell", {820, 640}); }

  QStringList sidebar() { return h_.textsOf("sidebar"); }
  QStringList notices() { return h_.textsOf("notices"); }
  void mode(UiMode account, std::optional<UiMode> override = std::nullopt) {
    h_.app().publishAccountUiMode(account);
    h_.app().publishUiModeOverride(override);
  }

  testing::ViewHarness h_;
};

TEST_F(WindowShellTest, TheSidebarOffersEachModesDestinationsInOrder) {
  const QStringList settings{"Settings", "[General]", "[Hosting]", "[Account]", "[Updates]", "[Diagnostics]"};
  EXPECT_EQ(sidebar(), (QStringList{"Your computer", "[Overview]"} + settings));
  h_.grab("WindowShellEasy");
  mode(UiMode::easy, UiMode::advanced);  // an override wins over the account's mode
  EXPECT_EQ(sidebar(), (QStringList{"Your computer", "[Overview]", "[Apps & Addresses]", "[System Services]"} +
                        settings));
  mode(UiMode::advanced, UiMode::easy);
  EXPECT_EQ(sidebar(), (QStringList{"Your computer", "[Overview]"} + settings));
}

TEST_F(WindowShellTest, ARowSelectsItsPageAndTheModeChangeDropsAPageItNoLongerOffers) {
  QQuickItem* shell = h_.window().root();
  mode(UiMode::advanced);
  h_.press("row-apps");
  EXPECT_EQ(h_.app().windowSelection(), WindowDestination::apps);
  EXPECT_EQ(shell->property("title").toString(), "Apps & Addresses");
  EXPECT_TRUE(h_.find("row-apps")->property("checked").toBool());  // selected, for accessibility
  EXPECT_FALSE(h_.find("row-overview")->property("checked").toBool());
  mode(UiMode::easy);
  EXPECT_EQ(h_.app().windowSelection(), WindowDestination::overview);

  h_.press("row-hosting");
  mode(UiMode::advanced);
  mode(UiMode::easy);
  EXPECT_EQ(h_.app().windowSelection(), WindowDestination::hosting);  // settings stay
}

// An expired session on an enrolled computer's overview: its sentence is
// said once, in the notice, and the device card keeps its verdict and button.
TEST_F(WindowShellTest, AnExpiredSessionsSentenceShowsOnce) {
  AppState& app = h_.app();
  app.setEnrollment(MacEnrollment{"device-1", "host", "", "10.137.0.7", "", "127.0.0.1", 51820});
  app.setActAsDevice(true);
  app.setSessionExpired(true);
  ASSERT_TRUE(h_.settle([&] { return h_.find("verdictCard") != nullptr; }));
  const QString sentence = app.sessionExpiredText();
  ASSERT_FALSE(sentence.isEmpty());
  EXPECT_EQ(h_.texts().count(sentence), 1) << h_.texts().join(" | ").toStdString();
  EXPECT_EQ(notices().count(sentence), 1);
  EXPECT_TRUE(h_.textsOf("verdictCard").contains("Sign in again"));
  h_.grab("WindowShellSessionExpired");
}

// On a computer whose ufw is enabled: the bridge's notice says where these
// connections pass and lists the rules ufw writes, selectable.
TEST(WindowShellFirewallTest, TheNoticesShowWhileTheirFlagsHoldSessionFirst) {
  testsupport::TempDir machine;
  fs::create_directories(machine.path() / "etc/ufw");
  testsupport::writeText(machine.path() / "etc/ufw/ufw.conf", "ENABLED=yes\n");
  testing::ViewHarness h_;
  h_.f.facts.root = machine.path();
  h_.show("WindowShell", {820, 640});
  auto notices = [&] { return h_.textsOf("notices"); };
  EXPECT_EQ(h_.find("notices")->isVisible(), false);
  h_.f.vm->guestIP = "172.17.0.1";
  h_.app().setLocalNetworkBlocked(true);
  h_.app().setSessionExpired(true);
  EXPECT_EQ(notices(), (QStringList{"Session expired",
                                    "Hosting can't start until you sign in. This computer stays set up, so "
                                    "hosting starts as soon as you do.",
                                    "[Sign in again]", "Connections to Docker's bridge are blocked",
                                    "Tessal can't reach the engine's bridge at 172.17.0.1, TCP port 8443, so your "
                                    "web addresses will not become reachable. The connections get no answer, so a "
                                    "firewall rule probably drops them; Tessal recovers on its own once they pass. "
                                    "This computer runs ufw, whose rules let these connections out: it accepts all "
                                    "that leaves through the loopback interface, as these do, before any rule of its "
                                    "own. So a rule outside ufw's drops them. Docker's rules send these connections "
                                    "on to the proxy's container: they leave through an output chain, and the "
                                    "answers come back through an input chain as an established connection. An "
                                    "administrator finds what drops them by running this as root and looking for a "
                                    "rule or policy of an output chain that drops TCP to the proxy's container's "
                                    "address, port 8443 (nft list ruleset shows that address after \"dnat to\" in "
                                    "Docker's rule for port 8443):",
                                    "nft list ruleset"}));
  EXPECT_TRUE(h_.find("localNetworkNoticeCommand")->property("selectByMouse").toBool());
  h_.grab("WindowShellNotices");
  for (const char* notice : {"sessionExpiredNotice", "localNetworkNotice"}) {  // each whole, at this width
    EXPECT_FALSE(h_.find(QString(notice) + "Explanation")->property("truncated").toBool()) << notice;
  }
  h_.press("sessionExpiredNoticeButton");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);  // the browser sign-in's connect page
  EXPECT_EQ(h_.f.opener.opened[0].path(), "/app/connect");
}

// The bridge's notice on a computer of each firewall, whole at the
// window's narrowest width, its command as the step gives it, and where
// netfilter-persistent keeps the rules, the line for rules.v4 under it; a
// lease file whose address is none gets no command. Where Debian's
// alternative makes iptables legacy, nftables lists nothing of Docker's
// rules: iptables-save lists them, and the text says what it shows.
TEST(WindowShellFirewallTest, TheBridgesNoticeForEachFirewall) {
  using Make = std::function<void(const fs::path&)>;
  auto file = [](const char* relative, const char* text = "") {
    return Make([=](const fs::path& root) {
      fs::create_directories((root / relative).parent_path());
      testsupport::writeText(root / relative, text);
    });
  };
  auto legacy = [](Make also) {
    return Make([=](const fs::path& root) {
      also(root);
      for (const char* folder : {"usr/sbin", "etc/alternatives"}) fs::create_directories(root / folder);
      fs::create_symlink("/etc/alternatives/iptables", root / "usr/sbin/iptables");
      fs::create_symlink("/usr/sbin/iptables-legacy", root / "etc/alternatives/iptables");
      fs::create_symlink("xtables-legacy-multi", root / "usr/sbin/iptables-legacy");
    });
  };
  const Make nothing = [](const fs::path&) {};
  const QString rule = "-I OUTPUT -p tcp -m conntrack --ctorigdst 172.17.0.1 --ctorigdstport 8443 -j ACCEPT";
  const QString nft = "(nft list ruleset shows that address after \"dnat to\" in Docker's rule for port 8443)";
  const QString save = "(iptables-save shows that address after \"--to-destination\" in Docker's rule for port 8443)";
  struct Row {
    const char* name;
    Make make;
    const char* address;
    QStringList steps;  // what follows the explanation
    QString shownBy;    // where the explanation says Docker's rule shows; "" for no listing
  } rows[] = {
      {"Firewalld", file("proc/4242/comm", "firewalld\n"), "172.17.0.1", {"nft list ruleset"}, nft},
      {"Ufw", file("etc/ufw/ufw.conf", "ENABLED=yes\n"), "172.17.0.1", {"nft list ruleset"}, nft},
      {"Nftables", file("etc/systemd/system/sysinit.target.wants/nftables.service"), "172.17.0.1",
       {"nft list ruleset"}, nft},
      {"Iptables", file("etc/systemd/system/multi-user.target.wants/netfilter-persistent.service"), "172.17.0.1",
       {"iptables " + rule,
        "To keep it, an administrator adds this line to /etc/iptables/rules.v4, in its *filter section before that "
        "section's COMMIT:",
        rule},
       ""},
      {"Unknown", nothing, "172.17.0.1", {"nft list ruleset"}, nft},
      {"IptablesNoAddress", file("etc/systemd/system/multi-user.target.wants/netfilter-persistent.service"),
       "172.17.0.1' && touch /tmp/owned && echo '", {}, ""},
      {"UfwLegacyIptables", legacy(file("etc/ufw/ufw.conf", "ENABLED=yes\n")), "172.17.0.1", {"iptables-save"}, save},
      {"NftablesLegacyIptables", legacy(file("etc/systemd/system/sysinit.target.wants/nftables.service")),
       "172.17.0.1", {"iptables-save; nft list ruleset"}, save},
      {"UnknownLegacyIptables", legacy(nothing), "172.17.0.1", {"iptables-save"}, save},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir machine;
    row.make(machine.path());
    testing::ViewHarness h_;
    h_.f.facts.root = machine.path();
    h_.show("WindowShell", {720, 540});
    h_.f.vm->guestIP = row.address;
    h_.app().setLocalNetworkBlocked(true);
    const QStringList shown = h_.textsOf("notices");
    ASSERT_EQ(shown.size(), 2 + row.steps.size()) << shown.join("|").toStdString();
    EXPECT_EQ(shown.mid(2), row.steps);
    if (!row.shownBy.isEmpty()) EXPECT_TRUE(shown[1].contains(row.shownBy)) << shown[1].toStdString();
    h_.grab(QString("WindowShellFirewall") + row.name);  // laid out at last
    EXPECT_FALSE(h_.find("localNetworkNoticeExplanation")->property("truncated").toBool());
    EXPECT_TRUE(h_.find("localNetworkNoticeKeepLine")->property("selectByMouse").toBool());
  }
}

// A page's button shows nothing where no browser opens: the window then
// says why and shows the address, selectable, until it is dismissed or the
// next page opens.
TEST_F(WindowShellTest, APageNoBrowserOpenedIsShownWithItsAddressUntilDismissed) {
  // xdg-open's status 4, as root.
  h_.f.opener.failWith =
      "xdg-open: the desktop's opener, or the browser it started, could not open it; as root, Chromium and Chrome "
      "start only without their sandbox, so open the address as a normal user";
  h_.app().setEnrollment(MacEnrollment{.deviceId = "device-7"});
  h_.press("openDashboard");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);
  const QString address = h_.f.opener.opened[0].toString(QUrl::FullyEncoded);
  EXPECT_TRUE(address.endsWith("/app/devices/device-7")) << address.toStdString();
  EXPECT_EQ(notices(), (QStringList{"No web browser could be opened (xdg-open: the desktop's opener, or the "
                                    "browser it started, could not open it; as root, Chromium and Chrome start "
                                    "only without their sandbox, so open the address as a normal user). Open this "
                                    "address in a browser on this computer:",
                                    address, "[Dismiss]"}));
  EXPECT_TRUE(h_.find("unopenedPageNoticeAddress")->property("selectByMouse").toBool());
  h_.grab("WindowShellUnopenedPage");

  h_.press("unopenedPageNoticeDismiss");
  EXPECT_FALSE(h_.find("notices")->isVisible());
  h_.press("openDashboard");
  ASSERT_TRUE(h_.find("notices")->isVisible());
  h_.f.opener.failWith.reset();  // the browser opens now
  h_.press("openDashboard");
  EXPECT_FALSE(h_.find("notices")->isVisible());
}

}  // namespace
}  // namespace tessal::app
