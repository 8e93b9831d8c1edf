/*
 * Table tests for the frame helpers. Each checks exact outputs or, for errors, that the message
 * contains a fragment of the JSON reader's Go-style text, with SCOPED_TRACE naming the failing
 * row.
 */
#include "agent/internal/api/frames.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tessal::api {
namespace {

// The rows pin down that classification looks only at leading characters: a bare "42" is still an
// Event, while "4" alone is Other.
TEST(ClassifyFrame, ByLeadingCharacters) {
  struct Row {
    const char* frame;
    FrameKind want;
  };
  const Row rows[] = {
      {"", FrameKind::Empty},         {"2", FrameKind::Ping},        {"2probe", FrameKind::Ping},
      {"41", FrameKind::Disconnect},  {"41/x,", FrameKind::Disconnect}, {"42[\"x\"]", FrameKind::Event},
      {"42", FrameKind::Event},       {"40", FrameKind::Other},      {"3", FrameKind::Other},
      {"1", FrameKind::Other},        {"6", FrameKind::Other},       {"43[]", FrameKind::Other},
      {"4", FrameKind::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frame);
    EXPECT_EQ(classifyFrame(row.frame), row.want);
  }
}

TEST(ParseOpenPacket, ReadsTheSessionAndIntervals) {
  // Fields other than sid and the two intervals are ignored rather than rejected.
  auto open = parseOpenPacket(R"({"sid":"abc","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->sid, "abc");
  EXPECT_EQ(open->pingInterval, 25000);
  EXPECT_EQ(open->pingTimeout, 20000);

  // Keys in another case still fill the fields. PINGINTERVAL is given, but only sid is checked
  // here.
  auto keysInOtherCase = parseOpenPacket(R"({"SID":"x","PINGINTERVAL":1})");
  ASSERT_TRUE(keysInOtherCase);
  EXPECT_EQ(keysInOtherCase->sid, "x");

  struct Row {
    const char* name;
    const char* body;
    const char* error;
  };
  // Errors are matched by fragment, so text added around the reader's message does not break these
  // rows.
  const Row rows[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"not json", "{sid}", "invalid character 's'"},
      {"array", "[1]", "cannot unmarshal array"},
      {"interval as text", R"({"sid":"a","pingInterval":"25000"})", "cannot unmarshal string into field pingInterval"},
      {"sid as number", R"({"sid":5})", "cannot unmarshal number into field sid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseOpenPacket(row.body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(row.error), std::string::npos) << got.error().message();
  }
}

TEST(SplitRawArray, KeepsEachElementsBytes) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"name and two values", R"(["x",{"a":1},2])", {R"("x")", R"({"a":1})", "2"}},
      {"white space dropped around elements", " [ \"x\" ,\n{ \"a\" : [1, 2] } \t] ", {R"("x")", R"({ "a" : [1, 2] })"}},
      {"separators inside strings", R"(["a,]b", "c\"],[", "\\"])", {R"("a,]b")", R"("c\"],[")", R"("\\")"}},
      {"nested arrays", R"([[1,[2,3]],{"k":[{}]},null,true,-1.5e3])",
       {"[1,[2,3]]", R"({"k":[{}]})", "null", "true", "-1.5e3"}},
      {"number forms kept as sent", R"(["x",1.0,1e2,10000000000000000000000])", {R"("x")", "1.0", "1e2", "10000000000000000000000"}},
      {"escapes kept as sent", R"(["\u003c\u00e9"])", {R"("\u003c\u00e9")"}},
      {"duplicate members kept for the handler to judge", R"(["x",{"a":1,"a":2}])", {R"("x")", R"({"a":1,"a":2})"}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = splitRawArray(row.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }

  struct Bad {
    const char* name;
    const char* text;
    const char* error;
  };
  // A valid value followed by more text fails in the parse, before the scan could treat 1["x"] as
  // an array.
  const Bad bad[] = {
      {"namespace-like prefix", R"(1["x"])", "invalid character '[' after top-level value"},
      {"object", R"({"x":1})", "cannot unmarshal object into Go value of type []json.RawMessage"},
      {"text", R"("x")", "cannot unmarshal string into Go value of type []json.RawMessage"},
      {"cut short", R"(["x",)", "unexpected end of JSON input"},
      {"nothing", "", "unexpected end of JSON input"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    auto got = splitRawArray(row.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(row.error), std::string::npos) << got.error().message();
  }
}

TEST(DecodeEventName, TakesOnlyText) {
  EXPECT_EQ(decodeEventName(R"("agent:files_request")").value(), "agent:files_request");
  EXPECT_EQ(decodeEventName(R"("a\u003ab")").value(), "a:b");
  EXPECT_EQ(decodeEventName("null").value(), "");
  auto number = decodeEventName("1");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "json: cannot unmarshal number into Go value of type string");
  auto flag = decodeEventName("true");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message(), "json: cannot unmarshal bool into Go value of type string");
}

TEST(EncodeEvent, WritesTheEventArrayTheGoWay) {
  nlohmann::ordered_json record;
  record["z"] = "<&>";
  record["a"] = 3.0;
  nlohmann::json map = {{"b", 1}, {"a", nullptr}};
  auto frame = encodeEvent("agent:register", {record, map, "x"});
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(*frame, R"(42["agent:register",{"z":"\u003c\u0026\u003e","a":3},{"a":null,"b":1},"x"])");

  // No arguments gives a one-element array holding just the name.
  auto bare = encodeEvent("ping", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"(42["ping"])");

  // A NaN argument makes the whole encode fail rather than being written as null.
  auto nan = encodeEvent("x", {std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().message().find("unsupported value: NaN"), std::string::npos) << nan.error().message();
}

}  // namespace
}  // namespace tessal::api
