/*
 * Checks cloudAddress and addressRefusal against tables: each component joins the base path as one
 * percent-encoded segment however the base ends, empty and dot components are refused with a fixed
 * message, and only https or http to a loopback host passes, any refusal saying "Not sent" and
 * leaving out the user and password.
 */
#include "Net/cloud_address.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(CloudAddressTest, AppendsComponents) {
  struct Row {
    const char* base;
    std::vector<QString> components;
    QueryItems query;
    const char* want;
  } rows[] = {
      {"https://api.localhost", {"devices"}, {}, "https://api.localhost/devices"},
      {"https://api.localhost/", {"devices"}, {}, "https://api.localhost/devices"},
      {"https://api.localhost/api/", {"devices"}, {}, "https://api.localhost/api/devices"},
      {"https://api.localhost/api", {"devices", "d1", "traffic"}, {}, "https://api.localhost/api/devices/d1/traffic"},
      {"http://127.0.0.1:8080/v1", {"auth", "v1", "token"}, {{"grant_type", "refresh_token"}},
       "http://127.0.0.1:8080/v1/auth/v1/token?grant_type=refresh_token"},
      // An id is one segment whatever it holds.
      {"https://api.localhost", {"devices", "a/b?c#d%e f"}, {}, "https://api.localhost/devices/a%2Fb%3Fc%23d%25e%20f"},
      {"https://api.localhost", {"devices", "../auth"}, {}, "https://api.localhost/devices/..%2Fauth"},
      {"https://api.localhost", {"devices", "gerät"}, {}, "https://api.localhost/devices/ger%C3%A4t"},
  };
  for (const auto& row : rows) {
    auto url = cloudAddress(QUrl(row.base), row.components, row.query);
    ASSERT_TRUE(url) << row.base;
    // toEncoded keeps the escapes, so the comparison sees %2F and not a slash.
    EXPECT_EQ(url->toEncoded().toStdString(), row.want) << row.base;
  }
}

TEST(CloudAddressTest, RefusesDotSegments) {
  // An empty id and both dot segments get an error, not an address.
  for (QString id : {".", "..", ""}) {
    auto url = cloudAddress(QUrl("https://api.localhost"), {"devices", id});
    ASSERT_FALSE(url) << id.toStdString();
    EXPECT_EQ(url.error().message(), "invalid path component \"" + id.toStdString() + "\" in a request address");
  }
}

TEST(CloudAddressTest, RefusesUnsafeAddresses) {
  struct Row {
    const char* url;
    bool sent;
  } rows[] = {
      {"https://api.example.com/devices", true},
      {"http://127.0.0.1:9/devices", true},
      {"http://127.4.5.6/devices", true},
      {"http://localhost:9/devices", true},
      {"http://LOCALHOST:9/devices", true},
      {"http://[::1]:9/devices", true},
      {"http://api.example.com/devices", false},
      {"http://cloud.localhost/devices", false},
      {"http://[::ffff:127.0.0.1]/devices", false},
      {"http://10.0.0.1/devices", false},
      {"https://api.tessal.invalid/devices", false},
      {"https://API.TESSAL.INVALID./devices", false},
      {"https://invalid/devices", false},
      {"http://localhost.invalid/devices", false},
      {"ftp://127.0.0.1/devices", false},
      {"https:///devices", false},
  };
  for (const auto& row : rows) {
    auto refusal = addressRefusal(QUrl(row.url));
    EXPECT_EQ(!refusal.has_value(), row.sent) << row.url;
    if (refusal) {
      EXPECT_TRUE(refusal->contains("Not sent")) << refusal->toStdString();
    }
  }
  // The user and password in the address do not appear in the refusal text.
  EXPECT_EQ(addressRefusal(QUrl("http://user:pw@api.example.com/devices"))->toStdString(),
            "Not sent: http://api.example.com/devices uses unencrypted http and is not on this machine.");
}

}  // namespace
}  // namespace tessal::app
