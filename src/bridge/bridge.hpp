#pragma once
// The browser bridge: a loopback HTTP server that our web player page calls to
// list the screens and to play and control media on them.
#include <cstdint>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint16_t DEFAULT_BRIDGE_PORT = 51711;

struct BridgeOptions {
  uint16_t port = DEFAULT_BRIDGE_PORT;  // 0: a port the system picks
  bool serve_page = false;              // also serve the web page, and say where
};

// Prints the banner, binds 127.0.0.1 and serves until the process ends.
// Returns only with an error (the port could not be bound, or serving broke).
Task<Status> run_bridge(BridgeOptions options);

}  // namespace kc
