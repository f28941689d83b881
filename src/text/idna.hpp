#pragma once
// International domain names: UTS #46 processing as the WHATWG URL Standard
// asks for it.
#include <optional>
#include <string>
#include <string_view>

namespace kc {

// "domain to ASCII" of valid UTF-8: nontransitional UTS #46 ToASCII with the
// bidi and joiner rules checked, and neither hyphen placement, DNS lengths
// nor the STD3 character rules (callers refuse the harmful ASCII themselves).
// ASCII labels are lower-cased, "xn--" labels checked and kept, the others
// mapped, normalised and written in Punycode. Nothing when the name is not
// valid.
std::optional<std::string> idna_to_ascii(std::string_view domain);

}  // namespace kc
