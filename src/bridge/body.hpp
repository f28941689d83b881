#pragma once
// The JSON request bodies of POST /play and /control and the answers that
// refuse a body: 415 for a wrong content type, 413 for an oversized body, 400
// for text that is not JSON, 422 for JSON that does not fit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/replies.hpp"

namespace kc {

inline constexpr uint64_t MAX_BODY_BYTES = 2 * 1024 * 1024;

struct Play {
  std::string device_id;
  std::string link;
  std::optional<std::string> title;
};

struct Control {
  std::string device_id;
  std::string action;
  std::optional<uint64_t> secs;
};

// A refused body: status and plain-text reason.
struct Rejection {
  unsigned status = 400;
  std::string text;
};

inline constexpr std::string_view WRONG_CONTENT_TYPE_TEXT = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BUFFER_FAILED_PREFIX = "Failed to buffer the request body: ";
inline constexpr std::string_view LENGTH_LIMIT_REASON = "length limit exceeded";
inline constexpr std::string_view SYNTAX_PREFIX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view DATA_PREFIX = "Failed to deserialize the JSON body into the target type: ";

// application/json or application/*+json, letter case ignored, parameters allowed.
bool json_content_type(const Headers& headers);

Rejection content_type_rejection();
Rejection too_large_rejection();
Rejection unreadable_body_rejection(std::string_view reason);

// Object form with the listed keys (others ignored, none twice) or the array
// form with exactly the three values in table order.
std::variant<Play, Rejection> decode_play(std::string_view body);
std::variant<Control, Rejection> decode_control(std::string_view body);

Response rejection_reply(const Rejection& r);

}  // namespace kc
