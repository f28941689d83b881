#pragma once
// The browser bridge: a loopback HTTP server that our web player page calls to
// list the screens and to play and control media on them.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint16_t DEFAULT_BRIDGE_PORT = 51711;

// The port named by "--port" (whole-number rule), else DEFAULT_BRIDGE_PORT.
uint16_t bridge_port(const std::vector<std::string>& args);

// Prints the banner, binds 127.0.0.1 and serves until the process ends.
// Returns only with an error (the port could not be bound, or serving broke).
Task<Status> run_bridge(std::vector<std::string> args);

}  // namespace kc
