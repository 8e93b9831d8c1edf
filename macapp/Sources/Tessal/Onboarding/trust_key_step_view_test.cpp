#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <chrono>
#include <filesystem>

#include "Stack/user_key_pinner.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/setup_wizard.h"
#include "tests/support/app/ssh_key.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const QString kEasyTitle = "Trust your device key";
const QString kAdvancedTitle = "Trust your management key";

// The account-key step against the fake cloud, on a signed-in, enrolled
// computer whose key is not pinned: reached from the system check, as
// after a restart of the set-up.
class TrustKeyStepTest : public testing::FakeCloudTest {
 protected:
  void SetUp() override {
    FakeCloudTest::SetUp();
    if (IsSkipped()) return;
    key_ = testing::makeSshKey(keys_.path(), "ed25519");
    h_.f.helper->current = HelperServiceStatus::enabled;
  }

  AppState& start() {
    wizard_.useMachine({});
    AppState& app = h_.start(config_);
    app.setSession(Session{"access", "refresh", h_.f.scheduler.wallNow() + 3600s, {"user-1", "me@cloud.localhost"}});
    app.setStatus(AuthStatus::signedIn);
    app.setEnrollment(MacEnrollment{"device-1", "studio", "", "10.137.0.7", "", "127.0.0.1", 51820});
    return app;
  }
  void reachTrust() {
    if (!h_.f.state) start();
    wizard_.show();
    ASSERT_TRUE(wizard_.reach("systemCheckStep"));
    h_.press("continueButton");
    ASSERT_TRUE(wizard_.reach("trustKeyStep"));
  }
  void replyKey(int status, const std::string& body) {
    cloud_->call("POST", "/rest-reply",
                 {{"method", "GET"}, {"path", "/ssh-keys/default/public"}, {"status", status}, {"body", body}});
  }
  void replyKey(const std::string& line) {
    replyKey(200, nlohmann::json{{"public_key", line.substr(0, line.find('\n'))}, {"name", "laptop key"}}.dump());
  }
  size_t fetches() { return recorded("GET /ssh-keys/default/public").size(); }
  bool settled(const std::function<bool()>& done) { return h_.settle(done, 0ms); }
  QStringList content() { return wizard_.texts().mid(2); }

  testsupport::TempDir keys_;
  testing::SshKey key_;
  testing::ViewHarness h_;
  testing::SetupWizard wizard_{h_};
};

// The wording follows the mode chosen on this computer, else the account's.
TEST_F(TrustKeyStepTest, TheWordingFollowsTheModeInEffect) {
  struct Row {
    std::optional<UiMode> override;
    UiMode account;
    QString title;
  } rows[] = {
      {std::nullopt, UiMode::easy, kEasyTitle},
      {std::nullopt, UiMode::advanced, kAdvancedTitle},
      {UiMode::advanced, UiMode::easy, kAdvancedTitle},
      {UiMode::easy, UiMode::advanced, kEasyTitle},
  };
  AppState& app = start();
  app.setPendingUserKeyPin(PendingUserKeyPin{key_.line, std::nullopt, key_.fingerprint});
  reachTrust();
  for (const auto& row : rows) {
    app.setAccountUiMode(row.account);
    app.setUiModeOverride(row.override);
    EXPECT_EQ(wizard_.texts().first(), row.title);
  }
  EXPECT_EQ(wizard_.texts()[1],
            "Check that this code matches the one shown in your tessal dashboard, then confirm. It's how tessal makes "
            "sure only you can change this computer.");
  app.setUiModeOverride(UiMode::advanced);
  EXPECT_EQ(wizard_.texts()[1],
            "Compare this fingerprint with the one in your tessal dashboard, then confirm. This key signs every change "
            "to this computer \u2014 confirming it here is what blocks a tampered server.");
  // A key without a name; its fingerprint in a fixed-width face.
  EXPECT_EQ(content(), (QStringList{"Default key", QString::fromStdString(key_.fingerprint),
                                    "[Compare in tessal dashboard]", "[Confirm & trust]"}));
  // Fixed width as a reader sees it: every character of a fingerprint
  // takes the same room (fontconfig marks some monospaced faces, such as
  // Noto Sans Mono, as proportional).
  const QFontMetricsF metrics(h_.find("fingerprint")->property("font").value<QFont>());
  for (const QChar c : QStringLiteral("SHA256:il1IWMm0O/+")) {
    EXPECT_EQ(metrics.horizontalAdvance(c), metrics.horizontalAdvance('W')) << QString(c).toStdString();
  }
  h_.grab("TrustKeyAdvanced");
  EXPECT_EQ(fetches(), 0u);  // a key was pending: no fetch

  h_.press("compareButton");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);
  EXPECT_EQ(h_.f.opener.opened[0].toString().toStdString(), cloud_->url() + "/app/ssh-keys");
}

// Where no browser opens for the comparison, the step says why and shows
// the keys page's address under the button, until it is dismissed.
TEST_F(TrustKeyStepTest, AKeysPageNoBrowserOpenedIsShownWithItsAddress) {
  AppState& app = start();
  app.setPendingUserKeyPin(PendingUserKeyPin{key_.line, std::nullopt, key_.fingerprint});
  reachTrust();
  h_.f.opener.failWith = "xdg-open: no method available for opening it";
  h_.press("compareButton");
  const QString address = QString::fromStdString(cloud_->url() + "/app/ssh-keys");
  EXPECT_EQ(content(), (QStringList{"Default key", QString::fromStdString(key_.fingerprint),
                                    "[Compare in tessal dashboard]",
                                    "No web browser could be opened (xdg-open: no method available for opening it). "
                                    "Open this address in a browser on this computer:",
                                    address, "[Dismiss]", "[Confirm & trust]"}));
  h_.grab("TrustKeyUnopenedPage");
  h_.press("unopenedPageNoticeDismiss");
  EXPECT_FALSE(h_.find("unopenedPageNotice")->isVisible());
}

// Without a key pending the step fetches it on appearing; a failure shows
// why with Retry, which fetches again.
TEST_F(TrustKeyStepTest, FetchesOnAppearingAndRetriesOnRequest) {
  testsupport::TempDir other;
  const auto rsa = testing::makeSshKey(other.path(), "rsa");
  replyKey(200, R"({"public_key":""})");
  reachTrust();
  ASSERT_TRUE(settled([&] { return h_.find("retryButton")->isVisible(); }));
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(content(), (QStringList{"Kein Verwalter-Schl\u00fcssel im Account. Lege ihn im Web-Dashboard an "
                                    "(Onboarding \u2192 SSH-Schl\u00fcssel) und versuche es erneut.",
                                    "[Retry]", "[Confirm & trust](off)"}));
  h_.grab("TrustKeyNoKey");

  replyKey(rsa.line);
  h_.press("retryButton");
  ASSERT_TRUE(settled([&] { return fetches() == 2 && h_.find("retryButton")->isVisible(); }));
  EXPECT_EQ(content().first(), "Der Account-Schl\u00fcssel ist kein ed25519-Schl\u00fcssel.");

  // The fetch may end inside the click on a busy machine, so the indicator
  // is watched as it appears rather than looked at after the click.
  replyKey(key_.line);
  QQuickItem* fetching = h_.find("fetching");
  bool fetchingShown = false;
  const auto seen = QObject::connect(fetching, &QQuickItem::visibleChanged,
                                     [&] { fetchingShown = fetchingShown || fetching->isVisible(); });
  h_.press("retryButton");
  ASSERT_TRUE(settled([&] { return h_.find("keyCard")->isVisible(); }));
  QObject::disconnect(seen);
  EXPECT_TRUE(fetchingShown) << "the indicator shows while the key is fetched";
  EXPECT_EQ(content(), (QStringList{"laptop key", QString::fromStdString(key_.fingerprint),
                                    "[Compare in tessal dashboard]", "[Confirm & trust]"}));
  EXPECT_EQ(fetches(), 3u);
}

// A pin that fails keeps the key and the step; the next one goes on.
TEST_F(TrustKeyStepTest, AFailedPinStaysAndTheNextOneGoesOn) {
  replyKey(key_.line);
  start();
  const fs::path folder = UserKeyPinner::keysDirectory(h_.f.places.places());
  fs::create_directories(folder.parent_path());
  testsupport::writeText(folder, "a file where the folder goes");
  reachTrust();
  ASSERT_TRUE(settled([&] { return h_.find("keyCard")->isVisible(); }));

  h_.press("confirmButton");
  ASSERT_TRUE(settled([&] { return h_.app().pinError().has_value(); }));
  EXPECT_FALSE(h_.app().userKeyPinned());
  const QStringList shown = content();
  ASSERT_EQ(shown.size(), 5) << shown.join(" | ").toStdString();
  EXPECT_EQ(shown.mid(0, 3), (QStringList{"laptop key", QString::fromStdString(key_.fingerprint),
                                          "[Compare in tessal dashboard]"}));
  EXPECT_TRUE(shown[3].startsWith("Schl\u00fcssel konnte nicht gespeichert werden: ")) << "the failure shows";
  EXPECT_EQ(shown[4], "[Confirm & trust]");
  h_.grab("TrustKeyPinFailed");
  EXPECT_EQ(wizard_.currentName(), "trustKeyStep");

  fs::remove(folder);
  h_.press("confirmButton");
  EXPECT_TRUE(wizard_.reach("doneStep"));
  EXPECT_TRUE(UserKeyPinner::hasPinnedKey(h_.f.places.places()));
}

// "Register this computer" against the cloud: the device is made, and the
// set-up moves on to the key while the enrolment finishes.
TEST_F(TrustKeyStepTest, RegisteringMakesTheDeviceAndMovesOnToTheKey) {
  replyKey(key_.line);
  AppState& app = start();
  app.setEnrollment(std::nullopt);
  wizard_.show();
  ASSERT_TRUE(wizard_.reach("systemCheckStep"));
  h_.press("continueButton");
  ASSERT_TRUE(wizard_.reach("registerStep"));
  h_.press("registerButton");
  EXPECT_EQ(content().last(), "[](off)");
  ASSERT_TRUE(wizard_.reach("trustKeyStep"));
  EXPECT_EQ(recorded("POST /devices").size(), 1u);
  ASSERT_TRUE(settled([&] { return h_.find("keyCard")->isVisible(); }));
  EXPECT_FALSE(app.userKeyPinned());  // no fingerprint came with it: the user confirms
}

}  // namespace
}  // namespace tessal::app
