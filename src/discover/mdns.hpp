#pragma once
// mDNS browse for Google Cast screens and AirPlay receivers.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "discover/answers.hpp"
#include "discover/device.hpp"
#include "discover/mdns_core.hpp"
#include "base/error.hpp"

namespace kc {

// Browses "_googlecast._tcp.local." and then "_airplay._tcp.local.", a full
// window of `secs` seconds each. Blocks the calling thread throughout: run it
// on the blocking pool. `on_answer` hears of each record as it is found.
Result<std::vector<Device>> mdns_browse(uint64_t secs, const AnswerObserver& on_answer = {});

// The record for one resolved service of the given kind; nothing when the
// service has no address.
std::optional<Device> device_from_service(const mdns::ResolvedService& service, DeviceKind kind);

}  // namespace kc
