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

// Trims Unicode white space (White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space only.
std::string_view trim_ascii(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (ICU), e.g. "İ" -> "i̇", final sigma.
std::string unicode_lower(std::string_view text);

// Replaces every occurrence of `from` by `to` in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// One or more ASCII digits and nothing else, within 64 bits.
std::optional<uint64_t> parse_digits_u64(std::string_view text);

// Whole-number rule of the command line: optional single "+", then one or
// more ASCII digits, nothing else, value within the type.
std::optional<uint64_t> parse_whole_u64(std::string_view text);
std::optional<uint16_t> parse_whole_u16(std::string_view text);

}  // namespace kc
