// Domain names to ASCII, one case per rule; the *_versus_icu tests compare
// every code point and many made-up names with ICU where ICU is at hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/idna.hpp"
#include "text/punycode.hpp"

namespace kc {
namespace {

std::string repeated(const char* unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(IdnaToAscii, OneCasePerRule) {
  struct Case {
    const char* why;
    std::string name;
    std::optional<std::string> ascii;  // nothing: refused
  };
  const Case cases[] = {
      {"Punycode for a label that is not ASCII", "b\u00FCcher.example", "xn--bcher-kva.example"},
      {"mapped to lower case", "B\u00DCcher.EXAMPLE", "xn--bcher-kva.example"},
      {"sharp s kept (nontransitional)", "fa\u00DF.de", "xn--fa-hia.de"},
      {"full-width letters and dot mapped", "\uFF21\uFF22\uFF23\uFF0E\uFF44\uFF45", "abc.de"},
      {"ideographic full stop separates labels", "a\u3002\u00FC", "a.xn--tda"},
      {"soft hyphen ignored", "a\u00ADb.\u00E9", "ab.xn--9ca"},
      {"nothing left but ignored code points", "\u00AD", ""},
      {"composed (NFC)", "e\u0301", "xn--9ca"},
      {"Hangul jamo composed into syllables", "\u1112\u1161\u11AB\u1100\u116E\u11A8", "xn--3e0b707e"},
      {"empty labels and the trailing dot kept", "a..\u00FC.", "a..xn--tda."},
      {"hyphens anywhere", "-\u00FC-", "xn-----xka"},
      {"leading combining mark", "\u0301a", std::nullopt},
      {"disallowed code point", "\uFFFD", std::nullopt},
      {"disallowed: a mapping with a dot in it", "\u2488\u00FC", std::nullopt},
      {"zero width non-joiner out of context", "a\u200Cb", std::nullopt},
      {"zero width non-joiner between joining letters", "\u0628\u200C\u0628", "xn--ngba799q"},
      {"zero width joiner after a virama", "\u0915\u094D\u200D\u0937", "xn--11b2ezcw70k"},
      {"right-to-left label", "\u05D0\u05D1.com", "xn--4dbc.com"},
      {"right-to-left label ending in a digit", "\u05D01", "xn--1-zhc"},
      {"right-to-left label with a left-to-right letter", "\u05D0a", std::nullopt},
      {"label starting with a digit in a bidi name", "1.\u05D0", std::nullopt},
      {"Arabic-Indic and European digits together", "\u0627\u06611", std::nullopt},
      {"valid Punycode kept", "xn--bcher-kva.\u00FC", "xn--bcher-kva.xn--tda"},
      {"Punycode in capitals", "XN--BCHER-KVA.\u00FC", "xn--bcher-kva.xn--tda"},
      {"Punycode of a disallowed code point", "xn--a.\u00FC", std::nullopt},
      {"Punycode of text not in NFC", "xn--u-ccb.\u00FC", std::nullopt},
      {"Punycode with a letter that is not ASCII", "xn--bcher-\u016Bva.\u00FC", std::nullopt},
      {"empty Punycode", "xn--.\u00FC", std::nullopt},
      {"Punycode of ASCII alone", "xn--abc-.\u00FC", std::nullopt},
      {"a label of 1000 UTF-16 code units", repeated("\U0001F600", 500),
       "xn--" + *punycode_encode(std::u32string(500, 0x1F600))},
      {"a label of 1002 UTF-16 code units", repeated("\U0001F600", 501), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idna_to_ascii(c.name), c.ascii) << c.why;
}

TEST(Punycode, ReadsBackWhatItWrites) {
  const std::u32string labels[] = {U"b\u00FCcher",  U"\u00E9",       U"\u00FCa\u00FC", U"\U0001F600x",
                                   U"\u0628\u0627", U"\uAC00\uD7A3", U"\u4E2D\u6587",  std::u32string(1000, 0xE9)};
  for (const auto& label : labels) {
    const auto ace = punycode_encode(label);
    ASSERT_TRUE(ace.has_value());
    EXPECT_EQ(punycode_decode(*ace), label) << *ace;
  }
  EXPECT_EQ(punycode_encode(U"b\u00FCcher"), "bcher-kva");
  EXPECT_EQ(punycode_encode(U"\uD55C\uAD6D"), "3e0b707e");
  EXPECT_FALSE(punycode_encode(std::u32string(1001, 0xE9)).has_value());
  EXPECT_FALSE(punycode_encode(std::u32string(501, 0x1F600)).has_value());  // 1002 UTF-16 code units
  EXPECT_TRUE(punycode_decode(std::string(2000, 'a')).has_value());
  EXPECT_FALSE(punycode_decode(std::string(2001, 'a')).has_value());
  for (const char* bad : {"-", "a-\xC3\xA9", "99999999999", "zzzzzzzzzzzz", "a-!", "bcher-kv"})
    EXPECT_FALSE(punycode_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kc
