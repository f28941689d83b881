/*
 * UTF-8 and ASCII text helpers. utf8_seq checks one sequence against the well-formed byte ranges
 * and reports the length of the maximal invalid subpart. utf8_lossy, is_valid_utf8 and utf8_at
 * build on it, and utf8_decode and trim_unicode build on utf8_at, so all of them agree on what is
 * invalid. Case mapping and whitespace come from the Unicode tables, while the ASCII helpers touch
 * only A–Z and a–z. The number parsers take plain decimal digits and refuse overflow.
 */
#include "text/text.hpp"

#include <charconv>
#include <limits>

#include "text/unicode_tables.hpp"

namespace kc {

namespace {

// Length of the valid sequence at `i`, or 0 when the bytes there are not a
// valid sequence. `bad` receives the length of the maximal invalid subpart.
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only; the lead bytes E0, ED, F0 and F4 narrow them to
  // exclude overlong forms, surrogates and values above 10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else return 0;
  for (size_t k = 1; k <= need; ++k) {
    // When the input ends early, the lead and the k-1 continuation bytes that did check out form
    // the invalid subpart.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For example E0 80 fails at k=1, so only E0 is bad, and 80 is then examined afresh as a stray
    // byte.
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Fast path for runs of ASCII.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    size_t bad;
    const size_t n = utf8_seq(s, i, bad);
    if (n) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // One replacement per maximal invalid subpart: E0 A0 41 fails at its third byte, so E0 A0
      // becomes one replacement and 41 follows as "A".
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    const size_t n = utf8_seq(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<char32_t> utf8_at(std::string_view s, size_t i, size_t& length) {
  size_t bad;
  length = utf8_seq(s, i, bad);
  // On failure `length` still spans the invalid subpart, so callers that step by it, such as
  // utf8_decode, always advance.
  if (length == 0) {
    length = bad;
    return std::nullopt;
  }
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0, n = 0; i < s.size(); i += n) out += utf8_at(s, i, n).value_or(unicode::kReplacement);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The branch is chosen by value; for example 3A3 needs two bytes, CE then A3.
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) { return unicode::properties(c).is(unicode::Properties::kWhiteSpace); }

std::string_view trim_unicode(std::string_view s) {
  // Trimming stops at the first invalid sequence from either end.
  size_t start = 0, n = 0;
  while (start < s.size()) {
    const auto c = utf8_at(s, start, n);
    if (!c || !is_white_space(*c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // The last sequence begins at the last byte that is no continuation byte,
    // at most three bytes back.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const auto c = utf8_at(s, lead, n);
    // A sequence that fails to decode, or does not end exactly at `end`, stops trimming just as an
    // invalid sequence does at the front.
    if (!c || lead + n != end || !is_white_space(*c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Sizes must match first; then only A–Z is folded in each byte, so non-ASCII bytes must be
// identical.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Whether a cased letter comes next in direction `step` from `i`, over
// case-ignorable code points: the context of the final sigma. As in ICU, a
// code point that is both (such as U+02B0) is passed over.
bool cased_letter_beside(const std::u32string& s, size_t i, ptrdiff_t step) {
  using unicode::Properties;
  for (auto k = static_cast<ptrdiff_t>(i) + step; k >= 0 && k < static_cast<ptrdiff_t>(s.size()); k += step) {
    const Properties p = unicode::properties(s[static_cast<size_t>(k)]);
    if (p.is(Properties::kCaseIgnorable)) continue;
    return p.is(Properties::kCased);
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  constexpr char32_t kCapitalSigma = 0x3A3, kFinalSigma = 0x3C2;
  const std::u32string cps = utf8_decode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    // Capital sigma becomes final sigma when a cased letter precedes it and none follows, passing
    // over case-ignorable code points in both directions; a lone capital sigma takes the table
    // mapping instead.
    if (c == kCapitalSigma && cased_letter_beside(cps, i, -1) && !cased_letter_beside(cps, i, 1)) {
      append_utf8(out, kFinalSigma);
    } else if (const auto lower = unicode::lower_mapping(c)) {
      for (char32_t l : *lower) append_utf8(out, l);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match at every position, so the text comes back unchanged.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.data() + pos, hit - pos);
    out.append(to);
    // The search resumes after each match, so matches never overlap and replaced text is never
    // searched again: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

std::string seconds_text(double seconds, SecondsZeros zeros) {
  // Room for the largest finite double written out in full.
  char buffer[std::numeric_limits<double>::max_exponent10 + 8];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, seconds > 0 ? seconds : 0.0, std::chars_format::fixed, 3);
  std::string text(buffer, written.ptr);
  // With Dropped, 1.500 becomes "1.5" and 2.000 becomes "2".
  if (zeros == SecondsZeros::Dropped && text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::optional<uint64_t> parse_digits_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, because v*10+d fits in uint64_t only while v ≤ (max−d)/10; so
    // 18446744073709551616 fails at its last digit, while 18446744073709551615 passes.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_whole_u64(std::string_view t) {
  // Only one leading '+' is dropped; "-5", " 5", "++5" and a bare "+" all fail in
  // parse_digits_u64.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  return parse_digits_u64(t);
}

std::optional<uint16_t> parse_whole_u16(std::string_view t) {
  auto v = parse_whole_u64(t);
  // The range check comes after the 64-bit parse, so "65536" fails while "0065535" passes.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

}  // namespace kc
