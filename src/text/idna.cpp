#include "text/idna.hpp"

#include <algorithm>
#include <cstdint>

#include "text/punycode.hpp"
#include "text/text.hpp"
#include "text/unicode_tables.hpp"

namespace kc {

namespace {

using unicode::Bidi;
using unicode::Joining;
using unicode::properties;
using unicode::Properties;

constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;
constexpr uint8_t kVirama = 9;

uint8_t combining_class(char32_t c) { return properties(c).combining_class; }

// Sorts each run of non-starters by combining class, keeping the order of equals.
void reorder(std::u32string& s) {
  for (size_t i = 0; i < s.size();) {
    if (combining_class(s[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && combining_class(s[end]) != 0) ++end;
    if (end - i > 1)
      std::stable_sort(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(end),
                       [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
}

// Canonical composition of decomposed, reordered text, in place.
void compose(std::u32string& s) {
  if (s.empty()) return;
  size_t starter = 0, out = 1;
  // A first code point that is no starter blocks everything up to the next one.
  unsigned last_class = combining_class(s[0]) == 0 ? 0 : 256;
  for (size_t i = 1; i < s.size(); ++i) {
    const char32_t c = s[i];
    const unsigned cc = combining_class(c);
    if (last_class < cc || last_class == 0) {
      if (const char32_t composite = unicode::compose(s[starter], c)) {
        s[starter] = composite;
        continue;
      }
    }
    if (cc == 0) starter = out;
    last_class = cc;
    s[out++] = c;
  }
  s.resize(out);
}

// The UTS #46 mapping of every code point, then normalisation form C.
std::u32string map_and_normalize(std::u32string_view in) {
  std::u32string s;
  s.reserve(in.size());
  for (char32_t c : in) {
    if (const auto mapped = unicode::idna_mapping(c)) s += *mapped;
    else if (unicode::is_hangul_syllable(c)) unicode::hangul_decompose(c, s);
    else s += c;
  }
  reorder(s);
  compose(s);
  return s;
}

uint32_t mask(Bidi b) { return uint32_t{1} << static_cast<unsigned>(b); }
template <class... B>
uint32_t mask(Bidi b, B... rest) {
  return mask(b) | mask(rest...);
}

// The bidi rule of RFC 5893 for one label. It binds only in a name that has
// a right-to-left label (one with R, AL or AN), so both answers are kept.
struct BidiCheck {
  bool rtl_label = false;
  bool ok = true;
};

BidiCheck check_bidi(std::u32string_view label) {
  const uint32_t first = mask(properties(label[0]).bidi);
  uint32_t last = first;  // the last code point that is not NSM, the first one failing that
  for (size_t i = label.size() - 1; i > 0; --i) {
    if (const Bidi b = properties(label[i]).bidi; b != Bidi::NSM) {
      last = mask(b);
      break;
    }
  }
  uint32_t all = 0;
  for (char32_t c : label) all |= mask(properties(c).bidi);

  BidiCheck r;
  r.rtl_label = (all & mask(Bidi::R, Bidi::AL, Bidi::AN)) != 0;
  const uint32_t neutral = mask(Bidi::EN, Bidi::ES, Bidi::CS, Bidi::ET, Bidi::ON, Bidi::BN, Bidi::NSM);
  if ((first & mask(Bidi::L, Bidi::R, Bidi::AL)) == 0) r.ok = false;
  if (first & mask(Bidi::L)) {
    if (last & ~mask(Bidi::L, Bidi::EN)) r.ok = false;
    if (all & ~(neutral | mask(Bidi::L))) r.ok = false;
  } else {
    if (last & ~mask(Bidi::R, Bidi::AL, Bidi::EN, Bidi::AN)) r.ok = false;
    if (all & ~(neutral | mask(Bidi::R, Bidi::AL, Bidi::AN))) r.ok = false;
    if ((all & mask(Bidi::EN, Bidi::AN)) == mask(Bidi::EN, Bidi::AN)) r.ok = false;
  }
  return r;
}

// The CONTEXTJ rules of RFC 5892 (appendix A.1 and A.2): a joiner follows a
// virama, or a non-joiner sits between joining letters.
bool joiners_in_context(std::u32string_view label) {
  for (size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != kZwnj && c != kZwj) continue;
    if (i == 0) return false;
    if (combining_class(label[i - 1]) == kVirama) continue;
    if (c == kZwj) return false;
    // (Joining_Type:{L,D})(Joining_Type:T)* ZWNJ (Joining_Type:T)*(Joining_Type:{R,D})
    size_t j = i;
    Joining before = Joining::transparent;
    while (j > 0 && (before = properties(label[--j]).joining) == Joining::transparent) {
    }
    if (before != Joining::left && before != Joining::dual) return false;
    Joining after = Joining::transparent;
    for (j = i + 1; j < label.size() && (after = properties(label[j]).joining) == Joining::transparent; ++j) {
    }
    if (after != Joining::right && after != Joining::dual) return false;
  }
  return true;
}

// The validity criteria of UTS #46 that the URL Standard keeps, less the
// bidi rule, which needs the whole name.
bool valid_label(std::u32string_view label) {
  for (char32_t c : label)
    if (c == '.' || c == unicode::kReplacement) return false;  // a dot from Punycode; a disallowed code point
  if (properties(label[0]).is(Properties::kMark)) return false;
  return joiners_in_context(label);
}

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

void append_ascii(std::string& out, std::u32string_view s) {
  for (char32_t c : s) out += static_cast<char>(c);
}

// One non-empty label, appended to `out` in its ASCII form.
bool label_to_ascii(std::u32string_view label, std::string& out, BidiCheck& bidi) {
  const bool ace = label.size() >= 4 && label.substr(0, 4) == U"xn--";
  std::u32string decoded;
  if (ace) {
    // "xn--" alone and "xn--abc-" would decode to nothing or to ASCII alone.
    if (!is_ascii(label) || label.size() == 4 || (label.size() > 5 && label.back() == '-')) return false;
    std::string text;
    append_ascii(text, label.substr(4));
    auto unicode = punycode_decode(text);
    if (!unicode || unicode->empty() || map_and_normalize(*unicode) != *unicode) return false;
    decoded = std::move(*unicode);
  }
  const std::u32string_view checked = ace ? std::u32string_view(decoded) : label;
  if (!valid_label(checked)) return false;
  const BidiCheck b = check_bidi(checked);
  bidi.rtl_label = bidi.rtl_label || b.rtl_label;
  bidi.ok = bidi.ok && b.ok;
  if (ace || is_ascii(label)) {
    append_ascii(out, label);
    return true;
  }
  const auto encoded = punycode_encode(label);
  if (!encoded) return false;
  out += "xn--";
  out += *encoded;
  return true;
}

}  // namespace

std::optional<std::string> idna_to_ascii(std::string_view domain) {
  const std::u32string name = map_and_normalize(utf8_decode(domain));
  const std::u32string_view rest(name);
  std::string out;
  out.reserve(name.size() + 8);
  BidiCheck bidi;  // of the whole name
  size_t start = 0;
  for (;;) {
    const size_t dot = rest.find(U'.', start);
    const std::u32string_view label = rest.substr(start, dot == std::u32string_view::npos ? dot : dot - start);
    if (!label.empty() && !label_to_ascii(label, out, bidi)) return std::nullopt;
    if (dot == std::u32string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (bidi.rtl_label && !bidi.ok) return std::nullopt;
  return out;
}

}  // namespace kc
