/*
 * Tests the text helpers: lossy UTF-8 repair, strict unsigned parsing, seconds written with three
 * decimals, full Unicode lower-casing and Unicode-aware trimming.
 */
#include <gtest/gtest.h>

#include <limits>

#include "text/text.hpp"

// Each invalid piece becomes EF BF BD, the UTF-8 of U+FFFD. A valid but cut prefix counts as one
// piece, while a lead byte whose next byte can never follow it stands alone. NUL bytes pass
// through.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte alone
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::utf8_lossy(c.in), c.out);
}

// Only a single leading '+' and decimal digits are accepted. White space, a minus sign, a decimal
// point, hex and any value past the type's maximum all give nullopt.
TEST(WholeNumbers, OptionalPlusThenDigitsWithinType) {
  using kc::parse_whole_u16;
  using kc::parse_whole_u64;
  EXPECT_EQ(parse_whole_u64("0"), 0u);
  EXPECT_EQ(parse_whole_u64("+5"), 5u);
  EXPECT_EQ(parse_whole_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 5", "5 ", "12.5", "18446744073709551616", "++5", "abc", "0x10"})
    EXPECT_FALSE(parse_whole_u64(bad).has_value()) << bad;
  EXPECT_EQ(parse_whole_u16("+8080"), 8080);
  EXPECT_EQ(parse_whole_u16("65535"), 65535);
  EXPECT_FALSE(parse_whole_u16("70000").has_value());
  EXPECT_FALSE(parse_whole_u16("65536").has_value());
}

// Negative and NaN inputs print as zero. Dropped strips trailing zeros and then a bare dot, so
// 83.250 becomes 83.25 and 30.000 becomes 30.
TEST(SecondsText, MillisecondsWithAndWithoutTheZeros) {
  using kc::SecondsZeros;
  const struct {
    double seconds;
    const char* kept;
    const char* dropped;
  } cases[] = {
      {0, "0.000", "0"},
      {30, "30.000", "30"},
      {83.25, "83.250", "83.25"},
      {6.0155, "6.016", "6.016"},  // rounded to the nearest, of the value the double holds
      {1.0004, "1.000", "1"},
      {0.0004, "0.000", "0"},
      {-1, "0.000", "0"},
      {-0.0, "0.000", "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0.000", "0"},
      // Past 64 bits of whole seconds, still every digit.
      {1e20, "100000000000000000000.000", "100000000000000000000"},
  };
  // The largest double has 309 whole digits, so its kept text is those digits plus the four
  // characters of ".000".
  for (const auto& c : cases) {
    EXPECT_EQ(kc::seconds_text(c.seconds), c.kept) << c.seconds;
    EXPECT_EQ(kc::seconds_text(c.seconds, SecondsZeros::Dropped), c.dropped) << c.seconds;
  }
  // The largest double, written out in full.
  EXPECT_EQ(kc::seconds_text(std::numeric_limits<double>::max()).size(), 309u + 4u);
}

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(kc::unicode_lower("Living Room TV"), "living room tv");
  EXPECT_EQ(kc::unicode_lower("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  EXPECT_EQ(kc::unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος (final sigma)
}

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(kc::trim_unicode("\xE3\x80\x80 x y\t\n"), "x y");  // ideographic space
  EXPECT_EQ(kc::trim_unicode("   "), "");
}
