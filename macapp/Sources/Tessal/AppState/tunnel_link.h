#pragma once
// What the tunnel really does: a running wireguard-go says nothing about
// whether the Tessal network answers (a firewall that drops the tunnel's UDP
// port leaves it running and silent); only a recent WireGuard handshake
// does. And who holds this computer's one tunnel when the helper refuses
// ours.

#include <QVariant>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessal::app {

// waiting: up, no handshake yet, not for long; connected: a recent
// handshake; silent: no handshake for kTunnelHandshakeFresh.
enum class TunnelLink { waiting, connected, silent };

// WireGuard renews a session's keys with a new handshake at least every two
// minutes while packets flow, and the tunnel's 25 s keepalive keeps them
// flowing: a handshake older than this means the server stopped answering.
inline constexpr std::chrono::seconds kTunnelHandshakeFresh{180};

// lastHandshakeSec as wireguard-go reports it, seconds since 1970 (0 or
// absent: none yet); upFor: how long this tunnel has been running. A
// handshake in the future (the clock was set back) counts as recent.
TunnelLink tunnelLinkOf(std::optional<int64_t> lastHandshakeSec, std::chrono::system_clock::time_point now,
                        std::chrono::nanoseconds upFor);

// The holder the helper names when it refuses us this computer's tunnel
// ("ada", or "uid 1001"); none when the error is another one.
std::optional<std::string> tunnelHolder(const std::optional<std::string>& tunnelError);

// "waiting", "connected", "silent".
QVariant qmlValue(TunnelLink link);

}  // namespace tessal::app
