#pragma once
// Engine.IO 4 and Socket.IO texts as they travel in websocket messages:
// "0{...}" open, "2" ping, "3" pong, "40" connect, "41" disconnect,
// "42[name, args...]" event.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::api {

inline constexpr std::string_view kPong = "3";
inline constexpr std::string_view kConnect = "40";
inline constexpr std::string_view kEventPrefix = "42";

// What an inbound message asks of the client.
enum class FrameKind {
  Empty,       // ignored
  Ping,        // "2..." : answered with "3"
  Disconnect,  // "41...": logged
  Event,       // "42...": dispatched
  Other,       // anything else: ignored
};

FrameKind classifyFrame(std::string_view frame);

// The body of an Engine.IO open packet (the text after "0").
struct OpenPacket {
  std::string sid;
  int64_t pingInterval = 0;  // milliseconds
  int64_t pingTimeout = 0;   // milliseconds
};

// Errors are the JSON reader's ("unexpected end of JSON input",
// "json: cannot unmarshal string into field pingInterval of type int64").
[[nodiscard]] Result<OpenPacket> parseOpenPacket(std::string_view body);

// The elements of a JSON array, each as the exact text it had (white space
// around it dropped), so handlers decode the bytes the peer sent. null reads
// as no elements. Errors are the JSON reader's, or "json: cannot unmarshal
// object into Go value of type []json.RawMessage" for a non-array.
[[nodiscard]] Result<std::vector<std::string>> splitRawArray(std::string_view text);

// An event name from its raw JSON (null reads as "").
[[nodiscard]] Result<std::string> decodeEventName(std::string_view raw);

// "42" followed by [event, args...]. Fails like the JSON writer (NaN,
// infinities).
[[nodiscard]] Result<std::string> encodeEvent(std::string_view event, std::vector<nlohmann::ordered_json> args);

}  // namespace tessal::api
