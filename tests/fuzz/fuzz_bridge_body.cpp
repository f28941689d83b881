// The request body reader of the bridge on arbitrary bytes: it never crashes,
// every refusal has a well-formed text, what it accepts is UTF-8 and stays
// accepted with whitespace after it, and what it accepts or calls broken
// agrees with an independent JSON parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/body.hpp"
#include "text/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "<message> at line L column C" with L >= 1 and C no larger than the body.
void check_position(std::string_view text, size_t size) {
  const auto at = text.rfind(" at line ");
  check(at != std::string_view::npos);
  const auto rest = text.substr(at + 9);
  const auto col = rest.find(" column ");
  check(col != std::string_view::npos);
  const auto line = kc::parse_whole_u64(rest.substr(0, col));
  const auto column = kc::parse_whole_u64(rest.substr(col + 8));
  check(line && *line >= 1 && column && *column <= size);
}

void check_rejection(const kc::Rejection& r, size_t size) {
  if (r.status == 400) {
    check(starts_with(r.text, kc::SYNTAX_PREFIX));
  } else {
    check(r.status == 422);
    check(starts_with(r.text, kc::DATA_PREFIX));
  }
  check_position(r.text, size);
}

template <class T>
void compare(std::string_view body, std::variant<T, kc::Rejection> (*decode)(std::string_view), const char* first_key,
             std::string T::*first, std::string T::*second) {
  const auto got = decode(body);
  // The other parser checks escapes and text more strictly inside values the
  // reader skips, and takes a NUL byte for the end of the input, so it only
  // speaks for plain, valid text.
  const bool comparable = kc::is_valid_utf8(body) && body.find("\\u") == std::string_view::npos &&
                          body.find('\0') == std::string_view::npos;
  if (const auto* rej = std::get_if<kc::Rejection>(&got)) {
    check_rejection(*rej, body.size());
    // Two refusals of valid JSON: a number too large for a number field, and
    // an array with more than three values.
    const bool other_accepts = nlohmann::json::accept(body);
    const bool too_long_array = rej->text.find("trailing characters") != std::string::npos && other_accepts &&
                                nlohmann::json::parse(body).is_array();
    if (rej->status == 400 && rej->text.find("number out of range") == std::string::npos && !too_long_array &&
        comparable)
      check(!other_accepts);
    return;
  }
  const auto& value = std::get<T>(got);
  check(kc::is_valid_utf8(value.*first) && kc::is_valid_utf8(value.*second));
  const auto again = decode(std::string(body) + " \r\n\t");
  const auto* same = std::get_if<T>(&again);
  check(same && same->*first == value.*first && same->*second == value.*second);
  if (!comparable) return;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Numbers nobody reads may be as large as they like. The library reports
    // one it cannot hold as a parse error or, in some positions, as out of
    // range (406); anything else is a disagreement.
    const bool overflow = std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    check(overflow && (e.id == 101 || e.id == 406));
    return;
  }
  if (j.is_object()) check(j.at(first_key).get<std::string>() == value.*first);
  else check(j.at(0).get<std::string>() == value.*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  compare(body, kc::decode_play, "device_id", &kc::Play::device_id, &kc::Play::link);
  compare(body, kc::decode_control, "device_id", &kc::Control::device_id, &kc::Control::action);
  return 0;
}
