#pragma once
// The discovery run: SSDP and mDNS side by side, merged into one list.
#include <cstdint>
#include <vector>

#include "discover/answers.hpp"
#include "discover/device.hpp"
#include "platform/runtime.hpp"

namespace kc {

// How many windows of `secs` a run listens for: the mDNS browse takes a full
// window per service type (two); SSDP one window, then description reads.
inline constexpr uint64_t DISCOVERY_WINDOWS = 2;

// Never fails: a search that fails only leaves its records out. `on_answer`
// hears of each screen as it answers; it changes nothing in the result.
Task<std::vector<Device>> discover(uint64_t secs, AnswerObserver on_answer = {});

// SSDP records first, then mDNS ones; stable sort by kind, then name (bytes);
// a record whose id equals the one kept just before it is dropped.
std::vector<Device> merge_devices(std::vector<Device> ssdp, std::vector<Device> mdns);

}  // namespace kc
