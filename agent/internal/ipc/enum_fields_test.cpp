/*
 * Checks that the enumerated fields the local API validates agree with the CHECK(column IN (...))
 * constraints of the store's schema, and that routes refuse out-of-list values themselves.
 * schemaEnums reads each table's CREATE text from sqlite_master and collects the quoted values of
 * every such CHECK, keyed "table.column". The first test compares that map with the lists of
 * enumRoutes. The second test posts each route's wrong value and expects a 400 with the exact
 * refusal, no new row, no reconciler trigger and an error audit line. It then posts every allowed
 * value and expects a 200 for each.
 */
#include "agent/internal/ipc/enum_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/ipc/routes_test_fixture.h"

namespace tessal::ipc {
namespace {

using nlohmann::json;

class EnumFieldsTest : public testing::RoutesTest {
 protected:
  // "table.column" to the values of every CHECK(column IN (...)) in the
  // store's schema, as the migrations left it.
  std::map<std::string, std::set<std::string>> schemaEnums() {
    std::map<std::string, std::set<std::string>> out;
    // Group 1 is the column name and group 2 the raw text between the inner parentheses. icase
    // lets a lower-case "check ... in" match too. [^)]* stops at the first closing parenthesis, so
    // the list ends there.
    const std::regex check(R"(CHECK\s*\(\s*(\w+)\s+IN\s*\(([^)]*)\)\s*\))", std::regex::icase);
    const std::regex quoted("'([^']*)'");
    // Each row is "name|sql", and the table name is the text before the first '|'.
    for (const std::string& row : rows("SELECT name || '|' || sql FROM sqlite_master WHERE type = 'table'")) {
      const std::string table = row.substr(0, row.find('|'));
      for (std::sregex_iterator c(row.begin(), row.end(), check), end; c != end; ++c) {
        // operator[] creates the key before any value is found, so a checked column with no quoted
        // values still appears with an empty set. Two CHECKs on one column merge into one set.
        auto& values = out[table + "." + (*c)[1].str()];
        const std::string list = (*c)[2].str();
        // Only single-quoted values are taken; "'root', 'path'" gives {root, path}.
        for (std::sregex_iterator v(list.begin(), list.end(), quoted); v != end; ++v) values.insert((*v)[1].str());
      }
    }
    return out;
  }

  // The query returns one row holding the count as text, which stoul turns into a number. The
  // table name is pasted into the SQL and comes from the route list's own columns.
  size_t count(const std::string& table) { return std::stoul(rows("SELECT count(*) FROM " + table).at(0)); }
};

// One route field whose value is stored in a checked column; the field name can differ from the
// column, as desired_status does for domains.status.
struct EnumRoute {
  const char* column;  // the schema's "table.column" the field is stored in
  // The route the bodies are posted to.
  const char* path;
  // The member of the request body that carries the value.
  const char* field;
  // The values the route accepts; the first test requires them to equal the schema's set for
  // column.
  Allowed allowed;
  const char* wrong;  // a value the schema would refuse
  // The exact error text expected both in the reply and in the audit line.
  const char* refusal;
  // Builds an otherwise valid request body carrying the given value in field.
  std::function<json(const std::string&)> body;
  // The audit op the route records for both refusals and successes.
  const char* auditOp;
};

// Built once on first call and shared by both tests.
const std::vector<EnumRoute>& enumRoutes() {
  static const std::vector<EnumRoute> routes = {
      {"instances.runtime", "/v1/admin/instances", "runtime", kRuntimes, "vm",
       R"(runtime must be 'container', 'compose' or 'system', got "vm")",
       [](const std::string& v) { return json{{"id", "x"}, {"template_id", "t"}, {"runtime", v}}; },
       "instance.upsert"},
      {"instances.desired_state", "/v1/admin/instances", "desired_state", kDesiredStates, "running",
       R"(desired_state must be 'installed', 'stopped' or 'removed', got "running")",
       [](const std::string& v) { return json{{"id", "x"}, {"template_id", "t"}, {"desired_state", v}}; },
       "instance.upsert"},
      {"domains.status", "/v1/admin/domains", "desired_status", kDomainStatuses, "active",
       R"(desired_status must be 'pending', 'claiming', 'ready' or 'error', got "active")",
       [](const std::string& v) { return json{{"domain", "d.localhost"}, {"desired_status", v}}; }, "domain.upsert"},
      {"ingress_bindings.mode", "/v1/admin/bindings", "mode", kBindingModes, "proxy",
       R"(mode must be 'root' or 'path', got "proxy")",
       [](const std::string& v) { return json{{"domain", "a.localhost"}, {"local_port", 3000}, {"mode", v}}; },
       "binding.upsert"},
      {"instance_services.target_type", "/v1/admin/services", "target_type", kServiceTargetTypes, "tcp",
       R"(target_type must be 'host_port', 'docker_dns' or 'unix_socket', got "tcp")",
       [](const std::string& v) {
         return json{{"instance_id", "i1"}, {"service_name", "web"}, {"target_type", v}, {"target", "127.0.0.1:80"}};
       },
       "service.upsert"},
  };
  return routes;
}

TEST_F(EnumFieldsTest, EveryCheckedColumnOfTheSchemaIsCheckedByItsRouteWithTheSameValues) {
  std::map<std::string, std::set<std::string>> checked;
  for (const EnumRoute& route : enumRoutes()) {
    // Keyed by column, so two routes naming one column would keep only the last list.
    checked[route.column] = std::set<std::string>(route.allowed.begin(), route.allowed.end());
  }
  // Fails both ways: a schema CHECK with no route, or a route whose column the schema does not
  // check or checks with other values.
  EXPECT_EQ(checked, schemaEnums());
}

TEST_F(EnumFieldsTest, AValueOutsideTheListIsRefusedNamingTheFieldBeforeTheStore) {
  // Creates instance i1 and domain a.localhost, the ids the services and bindings bodies name, so
  // their allowed values can be stored.
  put("i1");
  ASSERT_TRUE(db->UpsertDomain("a.localhost", ""));
  for (const EnumRoute& route : enumRoutes()) {
    SCOPED_TRACE(route.column);
    // The table is the column's text before the dot: "ingress_bindings.mode" gives
    // "ingress_bindings".
    const std::string table = std::string(route.column).substr(0, std::string(route.column).find('.'));
    const size_t rowsBefore = count(table);
    const int triggersBefore = rec.triggers;

    auto r = call("POST", route.path, route.body(route.wrong).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["error"], route.refusal);
    // An unchanged row count shows the refusal came before any store write.
    EXPECT_EQ(count(table), rowsBefore);
    // An unchanged trigger count shows the reconciler was not woken.
    EXPECT_EQ(rec.triggers, triggersBefore);
    // The refusal is the last thing audited, so back() is its line.
    const json audited = auditLines().back();
    EXPECT_EQ(audited["op"], route.auditOp);
    EXPECT_EQ(audited["result"], "error");
    EXPECT_EQ(audited["error"], route.refusal);

    // Every listed value is one the store takes.
    for (std::string_view value : route.allowed) {
      // Every value is posted with the same ids, so each later post updates the row the first one
      // created.
      r = call("POST", route.path, route.body(std::string(value)).dump());
      EXPECT_EQ(r.status, 200) << value << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace tessal::ipc
