#pragma once
// The discovery run: SSDP and mDNS side by side, merged into one list.
#include <cstdint>
#include <vector>

#include "discover/device.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Never fails: a search that fails only leaves its records out.
Task<std::vector<Device>> discover(uint64_t secs);

// SSDP records first, then mDNS ones; stable sort by kind, then name (bytes);
// a record whose id equals the one kept just before it is dropped.
std::vector<Device> merge_devices(std::vector<Device> ssdp, std::vector<Device> mdns);

}  // namespace kc
