#include "agent/internal/runtime/compose/store_marks.h"

#include <gtest/gtest.h>

namespace tessal::compose {
namespace {

using nlohmann::json;

const json kMark = {{"tessal.managed", "1"}, {"tessal.store", "m1"}};

// Every form compose takes labels and definitions in; a mark the template
// set itself is replaced, an external object is left alone, and one whose
// "external" docker-compose 1.29 reads as false ({}, false, null) is made by
// compose, so it is marked.
TEST(StoreMarksTest, EveryServiceVolumeAndNetworkTheProjectMakesCarriesTheMark) {
  json tree = json::parse(R"({
    "services": {
      "web": {"image": "a", "labels": {"team": "x", "tessal.store": "forged"}},
      "db": {"image": "b", "labels": ["team=y", "tessal.store=forged", "bare"]},
      "cache": {"image": "c"}
    },
    "volumes": {"data": null, "logs": {"labels": ["kept=1"]}, "outside": {"external": true},
                "empty": {"external": {}}, "no": {"external": false}},
    "networks": {"back": {}, "shared": {"external": {"name": "elsewhere"}}, "made": {"external": {}},
                 "unset": {"external": null, "labels": {"a": "b"}}}
  })");
  markStoreObjects(tree, kMark);
  EXPECT_EQ(tree, json::parse(R"({
    "services": {
      "web": {"image": "a", "labels": {"team": "x", "tessal.managed": "1", "tessal.store": "m1"}},
      "db": {"image": "b", "labels": ["team=y", "bare", "tessal.managed=1", "tessal.store=m1"]},
      "cache": {"image": "c", "labels": {"tessal.managed": "1", "tessal.store": "m1"}}
    },
    "volumes": {
      "data": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}},
      "logs": {"labels": ["kept=1", "tessal.managed=1", "tessal.store=m1"]},
      "outside": {"external": true},
      "empty": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}},
      "no": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}}
    },
    "networks": {
      "back": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}},
      "shared": {"external": {"name": "elsewhere"}},
      "made": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}},
      "unset": {"labels": {"a": "b", "tessal.managed": "1", "tessal.store": "m1"}},
      "default": {"labels": {"tessal.managed": "1", "tessal.store": "m1"}}
    }
  })")) << tree.dump(2);
}

}  // namespace
}  // namespace tessal::compose
