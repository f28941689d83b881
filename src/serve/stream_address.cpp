/*
 * Writes and reads the address of a converted stream, which is the file's share address followed
 * by "?start=SECONDS". Reading accepts only a file part in the share's shape and a start of plain
 * digits, so only addresses that stream_address could write come back.
 */
#include "serve/stream_address.hpp"

#include <charconv>

#include "text/text.hpp"

namespace kc {

namespace {

constexpr std::string_view START_KEY = "?start=";
constexpr size_t TOKEN_DIGITS = 16;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "http://AUTHORITY/TOKEN/NAME" with a name of at least one character.
bool is_share_file_address(std::string_view a) {
  constexpr std::string_view scheme = "http://";
  if (!a.starts_with(scheme)) return false;
  a.remove_prefix(scheme.size());
  // A slash at 0 means an empty authority, and no slash means there is no path.
  const size_t slash = a.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  a.remove_prefix(slash + 1);
  // After the authority there must be 16 token digits, a slash and at least one name character, so
  // 18 characters at least.
  if (a.size() < TOKEN_DIGITS + 2 || a[TOKEN_DIGITS] != '/') return false;
  for (size_t i = 0; i < TOKEN_DIGITS; ++i)
    if (!is_lower_hex(a[i])) return false;
  // A file part containing '?' or '#' is refused, so the query can only be the one start key.
  return a.find_first_of("?#") == std::string_view::npos;
}

}  // namespace

std::string stream_address(std::string_view file_address, double start_seconds) {
  return std::string(file_address) + std::string(START_KEY) + seconds_text(start_seconds, SecondsZeros::Dropped);
}

std::optional<double> parse_start_seconds(std::string_view seconds) {
  // Digits with at most one point: no sign, exponent, "inf" or "nan".
  if (seconds.empty() || seconds.find_first_not_of("0123456789.") != std::string_view::npos || seconds.front() == '.' ||
      seconds.find('.') != seconds.rfind('.'))
    return std::nullopt;
  double start = 0;
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), start);
  // The whole text must be consumed; a value too large for a double fails with an error and gives
  // nothing.
  if (error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
  return start;
}

std::optional<StreamAddress> parse_stream_address(std::string_view address) {
  // The last "?start=" is taken; if an earlier one exists, the file part then holds a '?' and the
  // address is refused.
  const size_t query = address.rfind(START_KEY);
  if (query == std::string_view::npos) return std::nullopt;
  const std::string_view file = address.substr(0, query);
  const std::string_view seconds = address.substr(query + START_KEY.size());
  if (!is_share_file_address(file)) return std::nullopt;
  const auto start = parse_start_seconds(seconds);
  if (!start) return std::nullopt;
  return StreamAddress{std::string(file), *start};
}

}  // namespace kc
