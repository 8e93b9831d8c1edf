#include "common/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessal::json {
namespace {

TEST(JsonQuoted, EscapesLikeGo) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The html row shows that <, > and & are always escaped, not only inside markup. The last row
  // shows that valid multibyte UTF-8 passes through unescaped.
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"controls", std::string("\n\r\t\x01", 4), R"("\n\r\t\u0001")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid utf8", "a\xFF" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"valid multibyte", "\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encodeString(row.in), row.want);
  }
}

TEST(JsonEncode, NumbersLikeGo) {
  struct Row {
    const char* name;
    nlohmann::json in;
    std::string want;
  };
  // Plain decimal layout is used from 1e-6 up to below 1e21 and exponent form outside that range.
  // The exponent has no zero padding, so 1e-7 is written as "1e-7", not "1e-07".
  const Row rows[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integral float", 3.0, "3"},
      {"fraction", 1.5, "1.5"},
      {"negative fraction", -0.25, "-0.25"},
      {"shortest digits", 0.1, "0.1"},
      {"1e20 written out", 1e20, "100000000000000000000"},
      // Above 2^53 Go pads the shortest digits with zeros rather than
      // printing the double's exact decimal expansion.
      {"large integral padded", 123456789012345680000.0, "123456789012345680000"},
      {"largest below 1e21", 999999999999999868928.0, "999999999999999900000"},
      {"1e21 boundary", 1e21, "1e+21"},
      {"negative 1e21", -1e21, "-1e+21"},
      {"above 1e21", 123456789012345678901234.0, "1.2345678901234569e+23"},
      {"1e-6 written out", 1e-6, "0.000001"},
      {"small fraction written out", 1.2345678901234567e-6, "0.0000012345678901234567"},
      {"1e-7 exponent trimmed", 1e-7, "1e-7"},
      {"two-digit negative exponent", 1.5e-10, "1.5e-10"},
      {"smallest denormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"negative integer", -42, "-42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode(row.in), row.want);
    // For finite input, tryEncode must succeed and match encode byte for byte.
    auto checked = tryEncode(row.in);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(*checked, row.want);
  }
}

TEST(JsonEncode, NonFiniteNumbersRefusedByTryEncodeWrittenNullByEncode) {
  struct Row {
    const char* name;
    double in;
    const char* wantError;
  };
  const Row rows[] = {
      {"nan", std::nan(""), "json: unsupported value: NaN"},
      {"positive infinity", HUGE_VAL, "json: unsupported value: +Inf"},
      {"negative infinity", -HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The bad number sits inside an array inside an object, so tryEncode must reject it at any
    // depth. encode puts null in its place and leaves the rest unchanged.
    nlohmann::ordered_json record = {{"a", 1}, {"b", {1, row.in}}};
    auto checked = tryEncode(record);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), row.wantError);
    EXPECT_EQ(encode(record), R"({"a":1,"b":[1,null]})");
  }
}

TEST(JsonEncode, MapsSortedRecordsInInsertionOrder) {
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // `nlohmann::json` keeps keys sorted, so it stands for Go maps. The expected order by byte is
  // '<' (0x3C), 'B', 'a', 'b', '~' (0x7E), then the two-byte é. Names sort by their raw bytes, not
  // by the escaped text.
  nlohmann::json map;
  map["b"] = 1;
  map["\xC3\xA9"] = 2;  // é: bytes above ASCII sort last
  map["a"] = 3;
  map["B"] = 4;
  map["~"] = 5;
  map["<"] = 6;

  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = nullptr;
  record["mid"] = "x";

  nlohmann::ordered_json recordWithMap;
  recordWithMap["name"] = "n";
  recordWithMap["env"] = nlohmann::json{{"Z", "1"}, {"A", "2"}};

  nlohmann::json mapWithRecord;
  // The expected text shows that a record stored inside a map comes out in sorted order as well.
  mapWithRecord["spec"] = record;

  // sortedMembers sorts only the top level: "inner" keeps zeta, alpha, mid, as the expected row
  // shows.
  nlohmann::ordered_json sorted = record;
  sorted["\xC3\xA9"] = 2;
  sorted["B"] = 4;
  sorted["inner"] = record;

  const Row rows[] = {
      {"map keys in byte order, names escaped", encode(map),
       R"({"\u003c":6,"B":4,"a":3,"b":1,"~":5,"é":2})"},
      {"record in insertion order", encode(record), R"({"zeta":1,"alpha":null,"mid":"x"})"},
      {"map nested in record stays sorted", encode(recordWithMap),
       R"({"name":"n","env":{"A":"2","Z":"1"}})"},
      {"record nested in map becomes a map", encode(mapWithRecord),
       R"({"spec":{"alpha":null,"mid":"x","zeta":1}})"},
      {"sorted members, a nested record keeps its order", encode(sortedMembers(sorted)),
       R"({"B":4,"alpha":null,"inner":{"zeta":1,"alpha":null,"mid":"x"},"mid":"x","zeta":1,"é":2})"},
      {"sorting leaves a non-object alone", encode(sortedMembers(nlohmann::ordered_json::array({2, 1}))), "[2,1]"},
      {"compact arrays and literals", encode(nlohmann::json::array({true, false, nullptr, "s", 1.5})),
       R"([true,false,null,"s",1.5])"},
      {"empty containers", encode(nlohmann::ordered_json{{"o", nlohmann::ordered_json::object()},
                                                         {"a", nlohmann::ordered_json::array()}}),
       R"({"o":{},"a":[]})"},
      {"string escapes inside values", encode(nlohmann::json{{"k", "a<b>&\xE2\x80\xA8\xFF"}}),
       R"({"k":"a\u003cb\u003e\u0026\u2028\ufffd"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// JavaScript's number-to-text conversion is the one Go's writer follows, so
// for finite numbers the two must agree on every value.
TEST(JsonEncode, NumbersAgreeWithNodeJsonStringify) {
  // Skipped instead of failed where node cannot be run.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  // A fixed seed makes every run compare the same values.
  std::mt19937_64 random(20240601);
  std::vector<double> values;
  // Random bit patterns reinterpreted as doubles cover every exponent range, including denormals.
  // NaN and infinities are dropped because JSON.stringify would write null for them.
  while (values.size() < 3000) {
    double d;
    uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // Values near the form boundaries and short decimals, where layout matters.
  for (int exp10 = -12; exp10 <= 25; ++exp10) {
    for (double mantissa : {1.0, 1.5, 9.999999, 123.456, 7.0}) {
      values.push_back(mantissa * std::pow(10.0, exp10));
      values.push_back(-mantissa * std::pow(10.0, exp10));
    }
  }
  // Values travel as the hex of their bits and are rebuilt with DataView, so no decimal conversion
  // happens before JSON.stringify. There is one output line per input line, in order.
  std::string script = "const lines=require('fs').readFileSync(0,'utf8').trim().split('\\n');"
                       "const b=new DataView(new ArrayBuffer(8));"
                       "for(const h of lines){b.setBigUint64(0,BigInt('0x'+h));"
                       "console.log(JSON.stringify(b.getFloat64(0)));}";
  std::string input;
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // Sixteen zero-padded hex digits per value, so BigInt('0x'+h) reads back the exact bits.
    input += fmt::format("{:016x}\n", bits);
  }
  char dir[] = "/tmp/tessal-json-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string inPath = std::string(dir) + "/in";
  FILE* f = std::fopen(inPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  // Input goes through a file and a shell redirect, so only node's output has to be read from the
  // pipe.
  std::string command = fmt::format("node -e \"{}\" < {}", script, inPath);
  FILE* node = popen(command.c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, node)) > 0) output.append(buf, n);
  // A nonzero status means node failed, so its output can't be trusted.
  ASSERT_EQ(pclose(node), 0);
  std::remove(inPath.c_str());
  rmdir(dir);

  // Node's lines are consumed in the same order as `values`.
  size_t pos = 0;
  for (double d : values) {
    size_t eol = output.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string want = output.substr(pos, eol - pos);
    pos = eol + 1;
    // JavaScript writes -0 as "0"; Go (and we) keep the sign.
    if (d == 0) continue;
    // On failure the value is printed in hex-float form so its exact bits can be seen.
    ASSERT_EQ(encode(nlohmann::json(d)), want) << fmt::format("{:a}", d);
  }
}

}  // namespace
}  // namespace tessal::json
