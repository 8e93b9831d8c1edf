#pragma once
// A home of a signed-in user whose computer is set up (the fake cloud's own
// device "device-0", the account's key trusted), and the fake cloud's
// answers for six apps on it with this month's traffic: what the popover
// shows once set up. For the tests and benchmarks of the real binary.

#include <chrono>
#include <string>

#include "Auth/session_store.h"
#include "Core/file_secret_store.h"
#include "Core/places.h"
#include "Models/enrollment_store.h"
#include "Stack/user_key_pinner.h"
#include "common/json.h"
#include "tests/integration/fake_cloud.h"

namespace tessal::app::testing {

inline constexpr const char* kSetUpDevice = "device-0";

inline void storeSession(const Places& places) {
  FileSecretStore secrets(places.keychainsFolder());
  SessionStore(secrets).save({"access-1", "refresh-1", std::chrono::system_clock::now() + std::chrono::hours(1),
                              {"user-1", std::nullopt}});
}

// Signed in and enrolled as the fake cloud's own device.
inline void storeEnrolment(const Places& places) {
  storeSession(places);
  FileSecretStore secrets(places.keychainsFolder());
  EnrollmentStore(places, secrets)
      .save({kSetUpDevice, "host", std::string(43, 'k') + "=", "10.137.0.7", std::string(43, 's') + "=", "127.0.0.1",
             51820});
}

inline void storeSetUpComputer(const Places& places) {
  storeEnrolment(places);
  (void)UserKeyPinner::pin(places, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFake test");
}

// Six apps in every health, three with an address, and 14.6 GB of traffic.
inline void answerSixApps(tessal::testing::FakeCloud& cloud) {
  auto app = [](const std::string& name, const std::string& observed, const std::string& health) {
    return nlohmann::json{{"id", "row-" + name},
                          {"instance_id", name + "-a1b2c"},
                          {"template_id", name},
                          {"version", "1.0"},
                          {"desired_state", "installed"},
                          {"observed_state", observed},
                          {"created_at", "2026-01-01T00:00:00Z"},
                          {"runtime_type", "container"},
                          {"services_status", {{{"service", "web"}, {"state", "running"}, {"health", health}}}}};
  };
  const nlohmann::json apps = {app("nextcloud", "installed", "healthy"), app("blog", "installed", "healthy"),
                               app("gitea", "installed", "unhealthy"),   app("photos", "installing", "healthy"),
                               app("wiki", "stopped", "healthy"),        app("vaultwarden", "installed", "healthy")};
  auto bound = [](const std::string& name, const std::string& domain) {
    return nlohmann::json{{"id", "dom-" + name}, {"domain", domain}, {"bound_instance_id", name + "-a1b2c"},
                          {"cert_observed_state", "active"}};
  };
  const nlohmann::json domains = {bound("nextcloud", "cloud.example-home.localhost"),
                                  bound("blog", "blog.example-home.localhost"),
                                  bound("vaultwarden", "passwords.example-home.localhost")};
  const nlohmann::json traffic = {{"device_id", kSetUpDevice}, {"total_rx", 11'200'000'000}, {"total_tx", 3'400'000'000},
                                  {"period_start", "2026-01-01"}, {"period_end", "2026-02-01"}};
  const std::string device = std::string("/devices/") + kSetUpDevice;
  for (const auto& [path, body] : {std::pair{device + "/v2/instances", apps}, std::pair{device + "/v2/domains", domains},
                                   std::pair{device + "/traffic", traffic}}) {
    cloud.call("POST", "/rest-reply", {{"method", "GET"}, {"path", path}, {"status", 200}, {"body", body.dump()}});
  }
  const nlohmann::json usage = {{"plan", {{"included_traffic_gb", 100}}}, {"usage", {{"traffic_gb_month", 14.6}}},
                                {"over_limit", {{"traffic", false}}}};
  cloud.call("POST", "/rest-reply",
             {{"method", "GET"}, {"path", "/billing/usage"}, {"status", 200}, {"body", usage.dump()}});
}

}  // namespace tessal::app::testing
