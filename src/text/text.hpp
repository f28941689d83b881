#pragma once
// Small text helpers shared by every module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kc {

// Decodes bytes as UTF-8, replacing every invalid sequence (maximal subpart)
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view text);

// The code points of UTF-8 text, each invalid sequence (maximal subpart) read
// as U+FFFD.
std::u32string utf8_decode(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// The code point of the valid sequence that starts at `i` (its length goes to
// `length`), or nothing when the bytes there are invalid (`length` then
// spans the maximal invalid subpart).
std::optional<char32_t> utf8_at(std::string_view bytes, size_t i, size_t& length);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space (White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space only.
std::string_view trim_ascii(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping of the root locale, e.g. "İ" -> "i̇", final sigma.
std::string unicode_lower(std::string_view text);

// Replaces every occurrence of `from` by `to` in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Seconds to the millisecond, as the share and ffmpeg write times: "83.250",
// or with the zeros after the point dropped, and a bare point with them:
// "83.25", "90". A negative time, or none (NaN), is 0.
enum class SecondsZeros { Kept, Dropped };
std::string seconds_text(double seconds, SecondsZeros zeros = SecondsZeros::Kept);

// One or more ASCII digits and nothing else, within 64 bits.
std::optional<uint64_t> parse_digits_u64(std::string_view text);

// Whole-number rule of the command line: optional single "+", then one or
// more ASCII digits, nothing else, value within the type.
std::optional<uint64_t> parse_whole_u64(std::string_view text);
std::optional<uint16_t> parse_whole_u16(std::string_view text);

}  // namespace kc
