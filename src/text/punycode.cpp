/*
 * Punycode with the RFC 3492 parameters. Encoding copies the ASCII code points first and adds '-'
 * when there were any. It then takes the larger code points in ascending order and writes each
 * insertion delta as a variable-length base-36 number, whose digit thresholds follow a bias that
 * adapt recomputes after every insertion. Decoding runs the same state in reverse, inserting each
 * code point at its position, with each step checked against 31-bit limits. Both cap their input
 * size so the quadratic loops stay short.
 */
#include "text/punycode.hpp"

#include <cstdint>

namespace kc {

namespace {

constexpr int32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr int32_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;
constexpr int32_t kMaxInt = 0x7FFFFFFF;
constexpr size_t kEncodeMaxUnits = 1000, kDecodeMaxChars = 2000;

// Damps the first delta by 700 and later ones by 2, scales it for the longer string, then counts
// the base-35 divisions needed to bring delta to 455 or less.
int32_t adapt(int32_t delta, int32_t count, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / count;
  int32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps t to 1..26: with the initial bias 72, k=36 and k=72 give 1, and k=108 gives 26.
int32_t threshold(int32_t k, int32_t bias) { return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias; }

char digit_char(int32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

int32_t digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
  size_t units = label.size();
  for (char32_t c : label) units += c > 0xFFFF;
  if (units > kEncodeMaxUnits) return std::nullopt;

  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  const auto basic = static_cast<int32_t>(out.size());
  if (basic > 0) out += '-';

  // With at most 1000 code points below 0x110000, delta stays below 2^31.
  const auto total = static_cast<int32_t>(label.size());
  int32_t handled = basic, delta = 0, bias = kInitialBias;
  char32_t n = kInitialN;
  while (handled < total) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Moves from n to the next code point m: each value in between passes every insertion position
    // once, and there are handled+1 such positions.
    delta += static_cast<int32_t>(m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      int32_t q = delta;
      for (int32_t k = kBase;; k += kBase) {
        const int32_t t = threshold(k, bias);
        if (q < t) break;
        out += digit_char(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit_char(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view text) {
  if (text.size() > kDecodeMaxChars) return std::nullopt;
  const size_t dash = text.rfind('-');
  const size_t basic = dash == std::string_view::npos ? 0 : dash;
  std::u32string out;
  out.reserve(text.size());
  for (size_t j = 0; j < basic; ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (c >= 0x80) return std::nullopt;
    out += c;
  }
  char32_t n = kInitialN;
  int32_t i = 0, bias = kInitialBias;
  // When a '-' follows at least one character, the part before it was copied as ASCII and the
  // digits start right after it.
  for (size_t in = basic > 0 ? basic + 1 : 0; in < text.size();) {
    const int32_t old_i = i;
    for (int32_t w = 1, k = kBase;; k += kBase) {
      if (in >= text.size()) return std::nullopt;
      const int32_t digit = digit_value(text[in++]);
      if (digit < 0 || digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      const int32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<int32_t>(out.size()) + 1;
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - static_cast<int32_t>(n)) return std::nullopt;
    n += static_cast<char32_t>(i / count);
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

}  // namespace kc
