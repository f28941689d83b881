/*
 * Checks and repairs UTF-8 at the byte level, trims and lower-cases Unicode through ICU, and
 * offers ASCII helpers and strict decimal parsing. utf8_seq is the single decoder behind both
 * utf8_lossy and is_valid_utf8, so the two agree on what is valid: overlong forms, surrogates and
 * values above U+10FFFF are rejected by narrowing the range allowed for the first continuation
 * byte. None of the functions keeps state.
 */
#include "platform/text.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>

namespace kc {

namespace {

// Length of the valid sequence at `i`, or 0 when the bytes there are not a
// valid sequence. `bad` receives the length of the maximal invalid subpart.
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // A stray continuation byte or a lead byte that can start nothing is replaced on its own, one
  // byte at a time.
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) {
    need = 2;
    // E0 must be followed by A0..BF; lower bytes would spell an overlong three-byte form.
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) {
    need = 2;
    // ED followed by A0..BF would encode a surrogate, so the first continuation byte stops at 9F.
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) {
    need = 3;
    // F0 needs 90..BF next; lower bytes would spell an overlong four-byte form.
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) {
    need = 3;
    // F4 followed by 90 or above would exceed U+10FFFF.
    hi = 0x8F;
  } else return 0;
  for (size_t k = 1; k <= need; ++k) {
    // When the input ends early, `bad` covers the lead byte and the good continuation bytes seen
    // so far. For example, a trailing E2 82 gives bad = 2 and a single replacement.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not part of the subpart and is examined again as a new start. For
    // example, E0 80 gives bad = 1 for E0, then 80 is replaced separately: two replacements.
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
      // One replacement stands for the whole maximal invalid subpart, and then exactly `bad` bytes
      // are skipped.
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

std::string_view trim_unicode(std::string_view s) {
  auto is_ws = [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); };
  size_t start = 0;
  while (start < s.size()) {
    int32_t i = static_cast<int32_t>(start);
    UChar32 c;
    // U8_NEXT yields a negative c for ill-formed bytes, so trimming stops there instead of
    // skipping them.
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !is_ws(c)) break;
    start = static_cast<size_t>(i);
  }
  size_t end = s.size();
  while (end > start) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    // U8_PREV never steps back past `start`, so the backward scan cannot cross into what the
    // forward scan kept.
    U8_PREV(s.data(), static_cast<int32_t>(start), i, c);
    if (c < 0 || !is_ws(c)) break;
    end = static_cast<size_t>(i);
  }
  // The result is a view into the caller's buffer and is only valid while that buffer lives.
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

std::string unicode_lower(std::string_view text) {
  // The root locale gives the full, language-neutral mapping (final sigma
  // included; "İ" becomes "i" + U+0307).
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // With an empty `from`, find would match at every position without ever advancing, so the text
  // is returned unchanged.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.data() + pos, hit - pos);
    out.append(to);
    // The search resumes after the match, so replaced text is never scanned again: replacing "a"
    // by "aa" still ends.
    pos = hit + from.size();
  }
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

std::optional<uint64_t> parse_digits_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10. For example, "18446744073709551615" passes
    // because v equals the bound at the last digit, while "...616" fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_whole_u64(std::string_view t) {
  // Only one "+" is stripped, so "++5" and a lone "+" fail, and "-" never parses.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  return parse_digits_u64(t);
}

std::optional<uint16_t> parse_whole_u16(std::string_view t) {
  auto v = parse_whole_u64(t);
  // The range is checked on the 64-bit value: "65536" fails, while "+00080" gives 80.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

}  // namespace kc
