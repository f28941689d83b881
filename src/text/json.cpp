/*
 * Writers and lenient readers over nlohmann::json: dumping replaces invalid UTF-8 instead of
 * throwing, and lookups fall back to one shared null rather than inserting or throwing.
 */
#include "text/json.hpp"

namespace kc {

namespace {
// A function-local static, so the returned reference stays valid for the whole run of the program.
const Json& null_json() {
  static const Json n;
  return n;
}
}  // namespace

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

const Json& member(const Json& value, const char* key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

const Json& element(const Json& value, size_t index) {
  if (!value.is_array() || index >= value.size()) return null_json();
  return value[index];
}

bool is_string_equal(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace kc
