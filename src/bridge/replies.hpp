#pragma once
// The bridge's answers: JSON outcomes, plain texts, and the cross-origin
// headers an allowed page gets.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/request.hpp"
#include "http/response.hpp"
#include "text/json.hpp"

namespace kc {

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

Response add_cors_headers(const RequestContext& ctx, Response response);
Response handle_preflight(const RequestContext& ctx);

// A handler's outcome: a JSON value, or an error message.
struct Outcome {
  std::optional<Json> value;
  std::string error;

  static Outcome ok(Json v) { return Outcome{std::move(v), {}}; }
  static Outcome fail(std::string message) { return Outcome{std::nullopt, std::move(message)}; }
};

// 200 with the value, or 400 {"error": message}; cross-origin headers added.
Response json_reply(const RequestContext& ctx, Outcome outcome);
// The same for JSON already written out.
Response json_text_reply(const RequestContext& ctx, unsigned status, std::string json);

Response text_reply(unsigned status, std::string_view text);
Response empty_reply(unsigned status);

}  // namespace kc
