#pragma once
// The play and control commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "discover/device.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Picks the screen named by `screen` from a discovery list: by id, then by
// name, then by a name containing the text, all under the full Unicode
// lower-case mapping; the no-device error names every screen found.
Result<Device> pick_device(const std::vector<Device>& devices, const std::string& screen);

inline constexpr uint16_t CAST_DEFAULT_PORT = 8009;

// A Cast screen named by its address, which needs no discovery: an IPv4
// address in dotted decimal or an IPv6 address in brackets, optionally with
// ":" and a port (8009 when none). Its name is the text as typed. Nothing for
// any other text.
std::optional<Device> cast_screen_at(const std::string& text);

Task<Result<Device>> find_device(std::string screen, uint64_t secs);
Task<Status> run_play(Options options);
Task<Status> run_control(Options options);

}  // namespace kc
