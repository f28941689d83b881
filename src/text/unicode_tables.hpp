#pragma once
// Unicode data the program needs, from tables generated at build time out of
// ICU (src/text/make-unicode-tables): the program itself links no ICU.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kc::unicode {

// Bidi classes, numbered as ICU's UCharDirection.
enum class Bidi : uint8_t {
  L,
  R,
  EN,
  ES,
  ET,
  AN,
  CS,
  B,
  S,
  WS,
  ON,
  LRE,
  LRO,
  AL,
  RLE,
  RLO,
  PDF,
  NSM,
  BN,
  FSI,
  LRI,
  RLI,
  PDI,
};

// Joining types, numbered as ICU's UJoiningType.
enum class Joining : uint8_t { non_joining, join_causing, dual, left, right, transparent };

struct Properties {
  enum : uint8_t { kMark = 1, kWhiteSpace = 2, kCased = 4, kCaseIgnorable = 8 };

  uint8_t combining_class;
  Bidi bidi;
  Joining joining;
  uint8_t flags;

  bool is(uint8_t flag) const { return (flags & flag) != 0; }
};

struct Composition {
  char32_t first, second, composite;
};

constexpr char32_t kReplacement = 0xFFFD;

// The Unicode version the tables follow, as the ICU they were made from has
// it ("15.0").
std::string_view unicode_version();

// Code points outside Unicode get the properties of an unassigned one.
Properties properties(char32_t c);

// The UTS #46 mapping of `c`, canonically decomposed: nothing when `c` maps to
// itself, an empty text when it is ignored, U+FFFD when it is disallowed.
// Hangul syllables map to themselves here (hangul_decompose splits them).
std::optional<std::u32string_view> idna_mapping(char32_t c);

// The full lower-case mapping of `c` in the root locale; capital sigma gives
// the non-final small sigma. Nothing when `c` lowers to itself.
std::optional<std::u32string_view> lower_mapping(char32_t c);

// The canonical composite of a starter and the code point after it, or 0.
char32_t compose(char32_t first, char32_t second);

// Hangul syllables: split into their two or three jamo (appended to `out`),
// and joined again.
bool is_hangul_syllable(char32_t c);
template <class Out>
void hangul_decompose(char32_t c, Out& out);
char32_t hangul_compose(char32_t first, char32_t second);

// ---------------------------------------------------------------------------

namespace hangul {
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;
}  // namespace hangul

inline bool is_hangul_syllable(char32_t c) { return c >= hangul::kSBase && c < hangul::kSBase + hangul::kSCount; }

template <class Out>
void hangul_decompose(char32_t c, Out& out) {
  using namespace hangul;
  const char32_t s = c - kSBase;
  out.push_back(kLBase + s / kNCount);
  out.push_back(kVBase + s % kNCount / kTCount);
  if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
}

inline char32_t hangul_compose(char32_t first, char32_t second) {
  using namespace hangul;
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount)
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  if (is_hangul_syllable(first) && (first - kSBase) % kTCount == 0 && second > kTBase && second < kTBase + kTCount)
    return first + (second - kTBase);
  return 0;
}

}  // namespace kc::unicode
