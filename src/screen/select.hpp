#pragma once
// Which screen the user means: a description address, a Cast screen's
// address, or the id or name of a screen that discovery finds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint16_t CAST_DEFAULT_PORT = 8009;

// Picks the screen named by `screen` from a discovery list: by id, then by
// name, then by a name containing the text, all under the full Unicode
// lower-case mapping; the no-device error names every screen found.
Result<Device> pick_device(const std::vector<Device>& devices, const std::string& screen);

// A Cast screen named by its address, which needs no discovery: an IPv4
// address in dotted decimal or an IPv6 address in brackets, optionally with
// ":" and a port (8009 when none). Its name is the text as typed. Nothing for
// any other text.
std::optional<Device> cast_screen_at(const std::string& text);

// A discovery run of `secs` seconds, as the caller wants it shown.
using Discovery = std::function<Task<std::vector<Device>>(uint64_t secs)>;

// The screen `screen` names: a text beginning with "http://" is read as a
// device description, an address as a Cast screen; anything else is picked
// from what `discover` finds.
Task<Result<Device>> find_device(std::string screen, uint64_t secs, Discovery discover);

}  // namespace kc
