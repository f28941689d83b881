#pragma once
// SSDP search for DLNA media renderers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answers.hpp"
#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint64_t DESCRIPTION_FETCH_TIMEOUT_SECS = 4;
// Distinct description addresses one search reads at most; those that answer
// later are dropped like a description that cannot be read.
inline constexpr size_t MAX_DESCRIPTION_LOCATIONS = 256;

// The M-SEARCH datagram for media renderers (129 bytes), addressed to the SSDP
// group (its HOST header).
std::string ssdp_request();

// The description address named by one answer: the value of the first line
// whose name is "location" (ASCII case ignored, white space around name and
// value trimmed). The text is the datagram already decoded as UTF-8.
std::optional<std::string> ssdp_location(std::string_view datagram_text);

// The order in which to read the description addresses of one search, as
// indexes into `locations`: each server's first address before any server's
// second, and so on, otherwise in arrival order. Records are known by their
// server's host and port, so a device naming many addresses of its own server
// cannot keep the others waiting.
std::vector<size_t> ssdp_read_order(const std::vector<std::string>& locations);

// Multicasts the search twice out of every interface that carries multicast,
// listens `secs` seconds, then reads the distinct description addresses
// (MAX_DESCRIPTION_LOCATIONS at most), several at once and all within 4 s.
// Renderers that cannot be read are left out; the records come in the order
// their addresses arrived. `on_answer` hears of each new description address
// as it arrives.
Task<Result<std::vector<Device>>> ssdp_search(uint64_t secs, AnswerObserver on_answer = {});

}  // namespace kc
