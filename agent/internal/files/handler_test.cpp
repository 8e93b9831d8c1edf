/*
 * Drives files::Handler through handle(), the way the link would, against a temporary store and a
 * real folder tree. The fixture stores an instance spec whose only writable bind volume lies under
 * a test prefix. It builds the handler with an emit that records every event. ask() sends one
 * request and checks that exactly one "agent:files_response" came back. The tests cover each op
 * inside the web root, request and web-root failures, the upload size limits, and links that lead
 * out of the root.
 */
#include "agent/internal/files/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "agent/internal/store/store_test_fixture.h"
#include "tests/support/program_runner.h"

namespace tessal::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readText;
using testsupport::writeText;

// A container instance "web" whose web root is <temp>/lib/web, under the
// prefix <temp>/lib/; a folder "outside" beside it holds a secret.
class FilesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    db = open();
    ASSERT_TRUE(db);
    // The prefix ends in "/" like kWebrootPrefix, and the web root is the folder "web" directly
    // under it.
    prefix = (dir.path() / "lib").string() + "/";
    webroot = prefix + "web";
    outside = dir.path() / "outside";
    fs::create_directories(webroot);
    fs::create_directories(outside);
    writeText(outside / "secret", "top secret");
    // Only the third volume qualifies: the first lies outside the prefix and the second is
    // read-only, so resolution must skip both. Its source carries a trailing slash, yet mkdir
    // later answers webroot + "/c/d" with a single slash.
    putSpec("web", json{{"volumes",
                         {{{"source", "/elsewhere"}, {"target", "/x"}},
                          {{"source", prefix + "ro"}, {"target", "/ro"}, {"readOnly", true}},
                          {{"source", webroot + "/"}, {"target", "/srv"}}}}}
                       .dump());
    // The argument is dumped and parsed again to turn the ordered_json into plain json, so answers
    // compare equal to the json literals below. Returning success tells the handler the send
    // worked.
    handler.emplace([this](std::string_view event, nlohmann::ordered_json arg) -> Status {
      sent.push_back({std::string(event), json::parse(arg.dump())});
      return {};
    }, *db, logging::New("error"), prefix);
  }

  // Replaces the ConfigJSON of the fixture's instance record; an empty config stores an instance
  // with no spec.
  void putSpec(const std::string& id, const std::string& config) {
    store::Instance i = instance(id);
    i.ConfigJSON = config;
    ASSERT_TRUE(db->UpsertInstance(i).has_value());
  }

  // Sends one request and returns the answer.
  json ask(json req) {
    // Defaults let each case name only what it tests; rows that need another instance override
    // instance_id.
    if (!req.contains("request_id")) req["request_id"] = "r1";
    if (!req.contains("instance_id")) req["instance_id"] = "web";
    sent.clear();
    handler->handle({req.dump()});
    EXPECT_EQ(sent.size(), 1u);
    // With nothing sent, an empty json is returned so the indexing below never reads past an empty
    // vector.
    if (sent.empty()) return json();
    EXPECT_EQ(sent[0].first, "agent:files_response");
    return sent[0].second;
  }
  // On a success answer there is no "error" key, so this yields "".
  std::string error(json req) { return ask(std::move(req)).value("error", ""); }

  std::unique_ptr<store::Store> db;
  std::string prefix, webroot;
  fs::path outside;
  std::vector<std::pair<std::string, json>> sent;
  // optional because the handler needs the store, which only exists once SetUp has opened it.
  std::optional<Handler> handler;
};

TEST_F(FilesTest, OpsWorkInsideTheWebroot) {
  // Upload through a path that tries to climb out: it lands inside.
  auto up = ask({{"op", "upload"}, {"path", "../../etc/passwd"}, {"content", encodeBase64("hello")}});
  EXPECT_EQ(up, json({{"request_id", "r1"}, {"ok", true}, {"op", "upload"}, {"data", {{"size", 5}}}}));
  EXPECT_EQ(readText(webroot + "/etc/passwd"), "hello");

  // "" and "/" both name the root, and the listing reports its path as "" either way.
  for (const char* root : {"", "/"}) {
    auto listed = ask({{"op", "list"}, {"path", root}});
    ASSERT_EQ(listed["ok"], true) << listed;
    EXPECT_EQ(listed["data"]["path"], "");
    ASSERT_EQ(listed["data"]["entries"].size(), 1u);
    EXPECT_EQ(listed["data"]["entries"][0]["name"], "etc");
    EXPECT_EQ(listed["data"]["entries"][0]["path"], "etc");
    EXPECT_EQ(listed["data"]["entries"][0]["is_dir"], true);
  }
  auto inner = ask({{"op", "list"}, {"path", "etc"}});
  EXPECT_EQ(inner["data"]["entries"][0]["path"], "etc/passwd");
  EXPECT_EQ(inner["data"]["entries"][0]["size"], 5);

  // A missing folder is created and lists empty.
  auto fresh = ask({{"op", "list"}, {"path", "a/b"}});
  EXPECT_EQ(fresh["data"], json({{"path", "a/b"}, {"entries", json::array()}}));
  EXPECT_TRUE(fs::is_directory(webroot + "/a/b"));

  auto made = ask({{"op", "mkdir"}, {"path", "c/d"}});
  // mkdir answers with the absolute path, while list answers with the path relative to the root.
  EXPECT_EQ(made["data"]["path"], webroot + "/c/d");

  auto down = ask({{"op", "download"}, {"path", "etc/passwd"}});
  EXPECT_EQ(down["data"], json({{"size", 5}, {"content", encodeBase64("hello")}}));
  EXPECT_EQ(error({{"op", "download"}, {"path", "etc"}}), "cannot download a directory");
  // The failure text comes from the stat step and names the absolute path.
  EXPECT_EQ(error({{"op", "download"}, {"path", "nope"}}), "stat " + webroot + "/nope: no such file or directory");

  EXPECT_EQ(ask({{"op", "delete"}, {"path", "etc"}})["data"], json({{"deleted", true}}));
  EXPECT_FALSE(fs::exists(webroot + "/etc"));
  // Deleting an entry that does not exist still succeeds.
  EXPECT_EQ(ask({{"op", "delete"}, {"path", "missing"}})["data"], json({{"deleted", true}}));
}

TEST_F(FilesTest, RequestAndWebrootFailures) {
  // "plain" has a writable volume outside the prefix, "empty" has no config, and in "bad"
  // "volumes" is not an array.
  putSpec("plain", R"({"volumes":[{"source":"/srv/data","target":"/d"}]})");
  putSpec("empty", "");
  putSpec("bad", R"({"volumes":5})");
  struct Row {
    const char* name;
    json req;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no op", {{"op", ""}}, "request_id, instance_id and op are required"},
      {"unknown instance", {{"op", "list"}, {"instance_id", "ghost"}}, "instance ghost not found"},
      {"no spec", {{"op", "list"}, {"instance_id", "empty"}}, "instance has no stored spec"},
      {"spec does not decode", {{"op", "list"}, {"instance_id", "bad"}},
       "decode spec: json: cannot unmarshal number into field volumes of type []container.VolumeMount"},
      {"no writable volume under the prefix", {{"op", "list"}, {"instance_id", "plain"}},
       "no writable bind volume under " + prefix},
      {"unknown op", {{"op", "rename"}}, R"(unknown op "rename")"},
      {"delete the root", {{"op", "delete"}, {"path", "/"}}, "refusing to delete the webroot itself"},
      {"delete the root by empty path", {{"op", "delete"}, {"path", ""}}, "refusing to delete the webroot itself"},
      {"content not base64", {{"op", "upload"}, {"path", "f"}, {"content", "%%%"}},
       "decode content: illegal base64 data at input byte 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = ask(row.req);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_FALSE(answer.contains("data"));
    // The decoder's wording is not fixed by this handler, so only the prefix is checked for this
    // row.
    if (std::string(row.name) == "spec does not decode") {
      EXPECT_THAT(answer.value("error", ""), ::testing::StartsWith("decode spec: "));
    } else {
      EXPECT_EQ(answer.value("error", ""), row.error);
    }
  }

  // The prefix web roots must lie under by default.
  Handler real([](std::string_view, nlohmann::ordered_json) -> Status { return {}; }, *db, logging::New("error"));
  // With the default prefix "/var/lib/tessal/", "/srv/data" does not qualify, and the error names
  // that prefix.
  auto plain = real.resolveWebroot("plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "no writable bind volume under /var/lib/tessal/");

  // No request id: still answered, with an empty one.
  sent.clear();
  handler->handle({json{{"instance_id", "web"}, {"op", "list"}}.dump()});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["request_id"], "");
  // Not a request at all: no answer.
  sent.clear();
  // A JSON array is not a request object, and an empty argument list has nothing to read; neither
  // gets an answer.
  handler->handle({"[1,2]"});
  handler->handle({});
  EXPECT_TRUE(sent.empty());
}

TEST_F(FilesTest, UploadSizeLimits) {
  // Exactly kMaxFileBytes (26214400 bytes) is accepted.
  const std::string exact(kMaxFileBytes, 'x');
  auto ok = ask({{"op", "upload"}, {"path", "big"}, {"content", encodeBase64(exact)}});
  EXPECT_EQ(ok["data"]["size"], kMaxFileBytes);
  EXPECT_EQ(error({{"op", "upload"}, {"path", "big2"}, {"content", encodeBase64(exact + "y")}}),
            "file too large (26214401 bytes)");
  EXPECT_FALSE(fs::exists(webroot + "/big2"));
  // 52428801 chars exceed kMaxContentChars and are refused with "payload too large", whatever they
  // would decode to.
  EXPECT_EQ(error({{"op", "upload"}, {"path", "big3"}, {"content", std::string(kMaxContentChars + 1, 'A')}}),
            "payload too large");
}

// A link inside the web root that points outside is never followed, for any
// op; deleting the link removes only the link.
TEST_F(FilesTest, SymlinkOutOfTheWebrootIsRefused) {
  fs::create_symlink(outside, webroot + "/out");
  fs::create_symlink(outside / "secret", webroot + "/secret-link");
  fs::create_directories(webroot + "/sub");
  // Resolved from webroot/sub, the three ".." reach the temp folder, so the link points at
  // "outside".
  fs::create_symlink("../../../outside", webroot + "/sub/up");

  struct Row {
    const char* name;
    json req;
  };
  const std::vector<Row> rows = {
      {"list through a link", {{"op", "list"}, {"path", "out"}}},
      {"list through a relative link", {{"op", "list"}, {"path", "sub/up"}}},
      {"download through a link", {{"op", "download"}, {"path", "out/secret"}}},
      {"download a link to a file", {{"op", "download"}, {"path", "secret-link"}}},
      {"upload through a link", {{"op", "upload"}, {"path", "out/new"}, {"content", "aGk="}}},
      {"upload onto a link to a file", {{"op", "upload"}, {"path", "secret-link"}, {"content", "aGk="}}},
      {"mkdir through a link", {{"op", "mkdir"}, {"path", "out/newdir"}}},
      {"delete through a link", {{"op", "delete"}, {"path", "out/secret"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every op gets the same text, because the escape is reported by openat2 and mapped in
    // WebRoot, not by each op.
    EXPECT_EQ(error(row.req), "path escapes root");
  }
  EXPECT_EQ(readText(outside / "secret"), "top secret");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "newdir"));

  // The listing shows the links as what they are, without following them.
  auto listed = ask({{"op", "list"}, {"path", ""}});
  ASSERT_EQ(listed["ok"], true);
  // Entries sort as "out", "secret-link", "sub". The link is described by lstat, so it is not a
  // directory.
  EXPECT_EQ(listed["data"]["entries"][0]["name"], "out");
  EXPECT_EQ(listed["data"]["entries"][0]["is_dir"], false);

  EXPECT_EQ(ask({{"op", "delete"}, {"path", "out"}})["data"], json({{"deleted", true}}));
  // Removing "sub" removes the link "up" inside it without following it.
  EXPECT_EQ(ask({{"op", "delete"}, {"path", "sub"}})["data"], json({{"deleted", true}}));
  // symlink_status is used because exists() would follow the link and test the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(webroot + "/out")));
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_EQ(readText(outside / "secret"), "top secret");
}

}  // namespace
}  // namespace tessal::files
