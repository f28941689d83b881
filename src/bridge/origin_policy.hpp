#pragma once
// Who may use the bridge: the page origins allowed, and the Host check that
// keeps pages on foreign names away.
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "http/headers.hpp"

namespace kc {

inline constexpr std::string_view REFUSED_PAGE_TEXT = "this page is not allowed to use the Korvo Cast Bridge";

bool origin_allowed(std::string_view origin);

// The first Origin header when every byte is a tab or printable ASCII;
// nothing when it is missing or unreadable.
std::optional<std::string> request_origin(const Headers& headers);

// Nothing when the request may go on, else the refusal to send.
std::optional<Response> check_origin(const Headers& headers);

// DNS rebinding guard: a page on a foreign name pointed at 127.0.0.1 sends its
// own name as Host (and, being same-origin, no Origin), so every Host must name
// 127.0.0.1 or localhost. A request without Host passes.
bool host_allowed(const Headers& headers);
// One Host value: "127.0.0.1" or "localhost" (any case), optionally with
// ":digits"; an empty one names nothing to rebind.
bool host_value_allowed(std::string_view value);
std::optional<Response> check_host(const Headers& headers);

// The refusal of a page on a foreign host name or with a refused origin.
Response refused_page_reply();

}  // namespace kc
