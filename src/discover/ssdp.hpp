#pragma once
// SSDP search for DLNA media renderers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answers.hpp"
#include "discover/device.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint64_t DESCRIPTION_FETCH_TIMEOUT_SECS = 4;

// The M-SEARCH datagram for media renderers (129 bytes), addressed to the SSDP
// group (its HOST header).
std::string ssdp_request();

// The description address named by one answer: the value of the first line
// whose name is "location" (ASCII case ignored, white space around name and
// value trimmed). The text is the datagram already decoded as UTF-8.
std::optional<std::string> ssdp_location(std::string_view datagram_text);

// Multicasts the search twice, listens `secs` seconds, then reads each distinct
// description address (4 s limit each). Renderers that cannot be read are left
// out. `on_answer` hears of each new description address as it arrives.
Task<Result<std::vector<Device>>> ssdp_search(uint64_t secs, AnswerObserver on_answer = {});

}  // namespace kc
