#pragma once
// What every bridge answer shares: the request and response shapes the
// endpoints see, the origin policy, the Host check and the cross-origin
// headers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/headers.hpp"
#include "platform/json.hpp"

namespace kc {

struct Response {
  unsigned status = 200;
  Headers headers;  // in sending order
  std::string body;

  // Sets `name` (ASCII case ignored) to `value`, replacing every earlier value
  // in place of the first one; appended when absent.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

inline constexpr std::string_view REFUSED_PAGE_TEXT = "this page is not allowed to use the Korvo Cast Bridge";
inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

// First header with this name (ASCII case ignored).
const std::string* find_header(const Headers& headers, std::string_view name);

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
std::optional<Response> check_host(const Headers& headers);

Response add_cors_headers(const Headers& headers, Response response);
Response handle_preflight(const Headers& headers);

// A handler's outcome: a JSON value, or an error message.
struct Outcome {
  std::optional<Json> value;
  std::string error;

  static Outcome ok(Json v) { return Outcome{std::move(v), {}}; }
  static Outcome fail(std::string message) { return Outcome{std::nullopt, std::move(message)}; }
};

// 200 with the value, or 400 {"error": message}; cross-origin headers added.
Response json_reply(const Headers& headers, Outcome outcome);
// The same for JSON already written out.
Response json_text_reply(const Headers& headers, unsigned status, std::string json);

Response text_reply(unsigned status, std::string_view text);
Response empty_reply(unsigned status);

}  // namespace kc
