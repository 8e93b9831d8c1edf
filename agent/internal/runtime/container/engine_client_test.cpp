/*
 * Table tests for versionPrefixFor and isTransientNetErr, with SCOPED_TRACE naming each failing
 * row.
 */
#include "agent/internal/runtime/container/engine_client.h"

#include <gtest/gtest.h>

#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/engine_version.h"

namespace tessal::container {
namespace {

// The engine's version replaces ours only when it reads as digits, one dot, digits and is lower.
// Minors compare as numbers, so "1.5" is below "1.43" and gives "/v1.5". Empty, minorless,
// path-bearing, signed or dot-ended text keeps "/v1.43".
TEST(EngineVersion, PrefixForPingVersion) {
  struct Row {
    const char* name;
    const char* apiVersion;
    const char* want;
  };
  const Row rows[] = {
      {"older engine", "1.41", "/v1.41"},
      {"same version", "1.43", "/v1.43"},
      {"newer engine keeps ours", "1.45", "/v1.43"},
      {"newer major keeps ours", "2.0", "/v1.43"},
      {"minor compared as a number", "1.5", "/v1.5"},
      {"no header", "", "/v1.43"},
      {"no minor", "1", "/v1.43"},
      {"path characters refused", "1.41/../x", "/v1.43"},
      {"sign refused", "1.-1", "/v1.43"},
      {"trailing dot refused", "1.", "/v1.43"},
  };
  for (const Row& row : rows) {
    // Without the trace, a failing EXPECT_EQ would not say which row it came from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(versionPrefixFor(row.apiVersion), row.want);
  }
}

// Transient words match inside wrapped errors too. Timeouts and a missing socket are not
// transient, and an engine answer never is, even when its text quotes "connection refused" or
// "EOF".
TEST(EngineClient, TransientNetErrors) {
  struct Row {
    const char* name;
    Error err;
    bool want;
  };
  const Row rows[] = {
      {"eof", Error(R"(Get "http://docker/v1.43/containers/json": EOF)"), true},
      {"refused", Error("Get \"http://docker/_ping\": dial unix /x: connect: connection refused"), true},
      {"reset", Error("Get \"http://docker/x\": read unix @->/x: read: connection reset by peer"), true},
      {"broken pipe", Error("Post \"http://docker/x\": write unix @->/x: write: broken pipe"), true},
      {"wrapped", wrap("list containers", Error("Get \"http://docker/x\": EOF")), true},
      {"timeout", Error("Get \"http://docker/x\": i/o timeout"), false},
      {"missing socket", Error("Get \"http://docker/x\": dial unix /x: connect: no such file or directory"), false},
      {"engine answer quoting a refusal",
       engineAnswer(R"(pull failed: 500 {"message":"dial tcp 10.0.0.1:443: connect: connection refused"})"), false},
      {"engine answer wrapped", wrap("pull image a", engineAnswer("pull failed: 500 unexpected EOF")), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isTransientNetErr(row.err), row.want);
  }
}

}  // namespace
}  // namespace tessal::container
