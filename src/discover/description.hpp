#pragma once
// UPnP device description reader.
#include <optional>
#include <string>
#include <string_view>

#include "discover/device.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace kc {

// The most a renderer's answer may hold, its description and its SOAP answers
// alike: real ones are kilobytes, and one that never ends must not fill memory.
inline constexpr size_t RENDERER_ANSWER_LIMIT = size_t{4} << 20;

// scheme://authority of an address, or "" when it does not parse.
std::string base_of_address(std::string_view address);
std::string resolve_control_url(std::string_view base, std::string_view control);

Result<Device> parse_device_description(std::string_view text, std::string_view address);
Task<Result<Device>> device_from_description(const HttpClient& client, std::string address);

}  // namespace kc
