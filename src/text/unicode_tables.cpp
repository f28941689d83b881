/*
 * Looks up Unicode character data in tables generated at build time: properties, IDNA mappings,
 * lower-case mappings and canonical compositions. Each per-code-point lookup goes through a
 * two-level table. The index is keyed by the high bits, and the result picks a row whose low bits
 * select the entry. Mapping entries are 1-based offsets into one shared pool of length-prefixed
 * strings.
 */
#include "text/unicode_tables.hpp"

#include <algorithm>
#include <cstddef>

namespace kc::unicode {

namespace {

// kUnicodeVersion, kProperties*, kIdna*, kLower*, kPropertyRecords, kStrings,
// kCompositions.
#include "text/unicode_tables.inc"

// Two-level trie read: index[c >> shift] names a block of 1 << shift entries, and the low shift
// bits of c pick the entry inside that block.
template <class Index, size_t N, class Blocks, size_t M>
auto lookup(const Index (&index)[N], const Blocks (&blocks)[M], unsigned shift, char32_t c) {
  // Past the last code point: as U+10FFFF, a noncharacter.
  c = std::min<char32_t>(c, 0x10FFFF);
  return blocks[(static_cast<size_t>(index[c >> shift]) << shift) | (c & ((char32_t{1} << shift) - 1))];
}

// Entry 0 means no mapping. Otherwise kStrings[entry - 1] holds the length and the code points
// follow it, so an entry of 5 reads the length at kStrings[4] and the text from kStrings[5].
std::optional<std::u32string_view> string_at(size_t entry) {
  if (entry == 0) return std::nullopt;
  const char32_t* p = kStrings + entry - 1;
  return std::u32string_view(p + 1, *p);
}

}  // namespace

std::string_view unicode_version() { return kUnicodeVersion; }

Properties properties(char32_t c) {
  return kPropertyRecords[lookup(kPropertiesIndex, kPropertiesBlocks, kPropertiesShift, c)];
}

std::optional<std::u32string_view> idna_mapping(char32_t c) {
  return string_at(lookup(kIdnaIndex, kIdnaBlocks, kIdnaShift, c));
}

std::optional<std::u32string_view> lower_mapping(char32_t c) {
  return string_at(lookup(kLowerIndex, kLowerBlocks, kLowerShift, c));
}

// The Hangul arithmetic goes first. Then comes a binary search, which needs kCompositions sorted
// by (first, second) as the comparator orders them.
char32_t compose(char32_t first, char32_t second) {
  if (const char32_t h = hangul_compose(first, second)) return h;
  const auto less = [](const Composition& a, const Composition& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  };
  const Composition key{first, second, 0};
  const auto* end = std::end(kCompositions);
  const auto* it = std::lower_bound(std::begin(kCompositions), end, key, less);
  return it != end && it->first == first && it->second == second ? it->composite : 0;
}

}  // namespace kc::unicode
