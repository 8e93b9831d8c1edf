/*
 * Tests the instance's derived health and short name with tables of states and ids, then runs
 * instance and domain answers through HostingClient's static mappers to check strict decoding and
 * that every decode failure surfaces as ApiError::decode. Rows print their input on failure so a
 * broken rule names its case.
 */
#include "Models/hosting_instance.h"

#include <gtest/gtest.h>

#include "Models/hosting_client.h"

namespace tessal::app {
namespace {

using Health = HostingInstance::Health;
using Service = HostingInstance::ServiceStatus;

// Sets only the fields health reads; the rest keep their defaults.
HostingInstance instance(std::string desired, std::optional<std::string> observed,
                         std::optional<std::vector<Service>> services = std::nullopt) {
  HostingInstance out;
  out.desiredState = std::move(desired);
  out.observedState = std::move(observed);
  out.servicesStatus = std::move(services);
  return out;
}

TEST(HostingInstanceTest, Health) {
  // "unknown" has no health at all and "capital" shows the "unhealthy" match is case-sensitive;
  // neither turns a running instance into error.
  const Service healthy{.health = "healthy"}, unknown{}, unhealthy{.health = "unhealthy"},
      capital{.health = "Unhealthy"};
  // Rows follow the rule order: error beats stopped, desired "stopped" beats any observed state
  // but error, and an unhealthy service matters only when observed is "installed".
  struct Row {
    HostingInstance instance;
    Health want;
  } rows[] = {
      {instance("stopped", "error"), Health::error},
      {instance("error", "installed"), Health::error},
      {instance("error", std::nullopt), Health::error},
      {instance("installed", std::nullopt), Health::settingUp},
      {instance("installed", "installing"), Health::settingUp},
      {instance("installed", "pending"), Health::settingUp},
      {instance("installed", "stopped"), Health::stopped},
      {instance("stopped", "installed"), Health::stopped},
      {instance("stopped", std::nullopt), Health::stopped},
      {instance("installed", "Installed"), Health::settingUp},
      {instance("installed", "installed"), Health::running},
      {instance("installed", "installed", std::vector{healthy, unknown}), Health::running},
      {instance("installed", "installed", std::vector{healthy, unhealthy}), Health::error},
      {instance("installed", "installed", std::vector{capital}), Health::running},
      {instance("installed", "installing", std::vector{unhealthy}), Health::settingUp},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.instance.health(), row.want)
        << row.instance.desiredState << " / " << row.instance.observedState.value_or("<none>");
  }
}

TEST(HostingInstanceTest, ShortName) {
  // Rows cover the five-character limit, a lone dash, a wrong separator, a non-alphanumeric
  // suffix, combining marks, characters beyond ASCII and the basic plane, a symbol, and a template
  // id ending inside a character.
  struct Row {
    const char* templateId;
    const char* instanceId;
    const char* want;
  } rows[] = {
      {"blog", "blog-a1b2c", "blog"},
      {"blog", "blog-a1b2c3", "blog-a1b2c3"},
      {"blog", "blog-", "blog"},
      {"blog", "blog_ab", "blog_ab"},
      {"blog", "blog-a_b", "blog-a_b"},
      {"blog", "blog", "blog"},
      {"blog", "blogx", "blogx"},
      {"blog", "wiki-a1", "wiki-a1"},
      // Four code points, three user-perceived characters.
      {"blog", "blog-e\u03011", "blog"},
      {"blog", "blog-\u00e9\u00df\u0663\u2167z", "blog"},  // letters and numbers beyond ASCII
      {"blog", "blog-\U0001D400\U0001D7CE", "blog"},       // outside the basic plane
      {"blog", "blog-\U0001F600", "blog-\U0001F600"},      // a symbol
      {"blog", "blog\u0301-a", "blog\u0301-a"},            // the template id ends inside a character
  };
  for (const auto& row : rows) {
    HostingInstance in;
    in.templateId = row.templateId;
    in.instanceId = row.instanceId;
    EXPECT_EQ(in.shortName(), row.want) << row.instanceId;
  }
}

TEST(HostingClientTest, Answers) {
  // A full record with an unknown "extra" key, which is ignored, and an empty service status
  // object.
  auto full = HostingClient::instancesOutcome(CloudOutcome::answer(200, R"([{
    "id":"r1","instance_id":"blog-1","template_id":"blog","version":"2","desired_state":"installed",
    "observed_state":"installed","created_at":"2026-01-01","runtime_type":"system","extra":{},
    "services_status":[{"service":"web","name":"Web","state":"running","health":"healthy"},{}]}])"));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ(full->front().runtimeType, "system");
  // The empty object decodes to a status with every field none.
  EXPECT_EQ(full->front().servicesStatus, (std::vector<Service>{{"web", "Web", "running", "healthy"}, {}}));

  const char* required = R"("id":"r","instance_id":"i","template_id":"t","desired_state":"d","created_at":"c")";
  // "[]" decodes to an empty list and explicit nulls are accepted; a top-level object, a numeric
  // version, a boolean health, an object for services_status and a missing created_at all fail.
  struct Row {
    std::string body;
    bool decodes;
  } rows[] = {
      {"[]", true},
      {std::string("[{") + required + "}]", true},
      {std::string("[{") + required + R"(,"observed_state":null,"services_status":null}])", true},
      {"{}", false},
      {std::string("[{") + required + R"(,"version":2}])", false},
      {std::string("[{") + required + R"(,"services_status":[{"health":true}]}])", false},
      {std::string("[{") + required + R"(,"services_status":{}}])", false},
      {R"([{"id":"r","instance_id":"i","template_id":"t","desired_state":"d"}])", false},
  };
  for (const auto& row : rows) {
    auto got = HostingClient::instancesOutcome(CloudOutcome::answer(200, QByteArray::fromStdString(row.body)));
    EXPECT_EQ(got.has_value(), row.decodes) << row.body;
    if (!got) {
      // Whichever field is wrong, the error is the single decode error.
      EXPECT_EQ(got.error(), ApiError::decode()) << row.body;
    }
  }

  // A null port decodes to none, an integer to its value.
  auto domains = HostingClient::domainsOutcome(CloudOutcome::answer(
      200, R"([{"id":"d1","domain":"a.localhost","bound_local_port":null},
               {"id":"d2","domain":"b.localhost","bound_local_port":8080,"basic_auth_user":"u"}])"));
  ASSERT_TRUE(domains);
  EXPECT_EQ((*domains)[0].boundLocalPort, std::nullopt);
  EXPECT_EQ((*domains)[1].boundLocalPort, 8080);
  EXPECT_EQ((*domains)[1].basicAuthUser, "u");
  EXPECT_EQ(HostingClient::domainsOutcome(
                CloudOutcome::answer(200, R"([{"id":"d1","domain":"a.localhost","bound_local_port":"8080"}])"))
                .error(),
            ApiError::decode());
  // A non-2xx status is classified before any decoding, so an empty 403 yields forbidden.
  EXPECT_EQ(HostingClient::domainsOutcome(CloudOutcome::answer(403, "")).error().kind, ApiError::Kind::forbidden);
}

}  // namespace
}  // namespace tessal::app
