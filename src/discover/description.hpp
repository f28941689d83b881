#pragma once
// UPnP device description reader and the XML text helpers shared with the
// DLNA client. No XML parser: a small tag search is all the program needs.
#include <optional>
#include <string>
#include <string_view>

#include "discover/device.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace kc {

// Trimmed text of the first element whose local name is `name`, or nothing.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name);
// Replaces &amp; &lt; &gt; &quot; &apos;, one whole-text pass each, in that order.
std::string xml_unescape(std::string_view text);
// scheme://authority of an address, or "" when it does not parse.
std::string base_of_address(std::string_view address);
std::string resolve_control_url(std::string_view base, std::string_view control);

Result<Device> parse_device_description(std::string_view text, std::string_view address);
Task<Result<Device>> device_from_description(const HttpClient& client, std::string address);

}  // namespace kc
