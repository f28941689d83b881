#pragma once
// JSON writers. Objects built as kc::Json (std::map underneath) come out with
// keys in ascending byte order; OrderedJson keeps the order members were added.
#include <nlohmann/json.hpp>
#include <string>

namespace kc {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact: no spaces; only '"', '\\' and control characters escaped; non-ASCII
// as raw UTF-8 (invalid bytes become U+FFFD).
std::string to_compact(const Json& value);

// The console form: two-space indentation, "key": value, same escaping.
std::string to_pretty(const OrderedJson& value);

// Lenient lookup: a missing member or a non-object gives null.
const Json& member(const Json& value, const char* key);
const Json& element(const Json& value, size_t index);
bool is_string_equal(const Json& value, std::string_view text);

}  // namespace kc
