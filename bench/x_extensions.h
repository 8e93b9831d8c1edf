#pragma once
// The X extensions the app's frame timings need, Damage (when a window's
// contents change) and XTEST (pointer input as the hardware would make it),
// spoken through xcb's raw request interface.

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tessal::bench {

// Their xcb bindings are not among the build's packages.
class XExtensions {
 public:
  explicit XExtensions(xcb_connection_t* connection) : connection_(connection) {
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &damage_);
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(connection_, &test_);
    if (!damage || !damage->present || !test || !test->present) return;
    damageNotify_ = damage->first_event;
    // The server takes no Damage request before the client named its version.
    std::array<uint32_t, 3> version{0, 1, 1};
    const unsigned sequence = send(damage_, 0, version.data(), sizeof version, false);
    xcb_generic_error_t* error = nullptr;
    void* reply = xcb_wait_for_reply(connection_, sequence, &error);
    ready_ = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
  }

  bool ready() const { return ready_; }

  // A damage object reporting once when the window's contents change.
  uint32_t watchDamage(xcb_window_t window) {
    const uint32_t damage = xcb_generate_id(connection_);
    std::array<uint32_t, 4> create{0, damage, window, 3 /* NonEmpty */};
    send(damage_, 1, create.data(), sizeof create, true);
    return damage;
  }
  // Forgets the damage so far, so the next change reports again.
  void clearDamage(uint32_t damage) {
    std::array<uint32_t, 4> subtract{0, damage, XCB_NONE, XCB_NONE};
    send(damage_, 3, subtract.data(), sizeof subtract, true);
  }
  // The damage object a DamageNotify event is about, if it is one.
  std::optional<uint32_t> damageOf(const xcb_generic_event_t& event) const {
    if ((event.response_type & 0x7f) != damageNotify_) return std::nullopt;
    return reinterpret_cast<const uint32_t*>(&event)[2];
  }

  // A pointer event as the hardware would make it: 4 press, 5 release,
  // 6 motion (to x, y on the root window).
  void fakeInput(uint8_t type, uint8_t button, xcb_window_t root, int16_t x = 0, int16_t y = 0) {
    std::array<uint32_t, 9> input{};
    auto* bytes = reinterpret_cast<uint8_t*>(input.data());
    bytes[4] = type;
    bytes[5] = button;
    input[3] = root;
    std::memcpy(bytes + 24, &x, 2);
    std::memcpy(bytes + 26, &y, 2);
    send(test_, 2, input.data(), sizeof input, true);
  }
  // A left click at x, y on the root window.
  void click(xcb_window_t root, int16_t x, int16_t y) {
    fakeInput(6, 0, root, x, y);
    fakeInput(4, 1, root);
    fakeInput(5, 1, root);
  }

 private:
  unsigned send(xcb_extension_t& extension, uint8_t minor, void* request, std::size_t size, bool isVoid) {
    static_cast<uint8_t*>(request)[1] = minor;
    std::array<iovec, 3> parts{};  // xcb uses the two before the request
    parts[2] = {request, size};
    const xcb_protocol_request_t header{1, &extension, minor, uint8_t(isVoid)};
    return xcb_send_request(connection_, 0, parts.data() + 2, &header);
  }

  xcb_connection_t* connection_;
  xcb_extension_t damage_{"DAMAGE", 0};
  xcb_extension_t test_{"XTEST", 0};
  uint8_t damageNotify_ = 0;
  bool ready_ = false;
};

}  // namespace tessal::bench
