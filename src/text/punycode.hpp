#pragma once
// Punycode (RFC 3492), the encoding of international labels in "xn--" names.
#include <optional>
#include <string>
#include <string_view>

namespace kc {

// Encodes a label (without "xn--"). Fails for labels of more than 1000 UTF-16
// code units: the algorithm takes quadratic time and DNS allows 63 octets.
std::optional<std::string> punycode_encode(std::u32string_view label);

// Decodes the part after "xn--". Fails on a character that is not a letter,
// digit or the last '-' separator, on arithmetic past 31 bits, on a result
// outside Unicode or a surrogate, and on more than 2000 characters.
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace kc
