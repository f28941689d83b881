// Our IDNA, lower-casing and white space against ICU, which the program used
// before it had tables of its own: over every code point, and over names and
// texts made up from the kinds of code points each rule looks at.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "icu_reference.hpp"
#include "text/idna.hpp"
#include "text/punycode.hpp"
#include "text/text.hpp"

namespace kc {
namespace {

constexpr char32_t kEnd = 0x110000;

bool is_scalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c < kEnd); }

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string utf8(char32_t c) { return utf8(std::u32string_view(&c, 1)); }

// A text with every byte outside printable ASCII written as \xHH; a long one
// cut after its first 100 bytes.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr size_t kShown = 100;
  std::string out;
  for (unsigned char c : s.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kShown) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string shown(const std::optional<std::string>& s) {
  return s ? '"' + shown(std::string_view(*s)) + '"' : "(refused)";
}

// Counts the inputs on which we and ICU differ and reports the first few.
class Differences {
 public:
  void compare(std::string_view input, const std::optional<std::string>& ours, const std::optional<std::string>& icu) {
    ++compared_;
    if (ours == icu) return;
    if (++count_ <= 10) first_ += "\n  <" + shown(input) + ">: ours " + shown(ours) + ", ICU " + shown(icu);
  }

  ~Differences() { EXPECT_EQ(count_, 0u) << count_ << " of " << compared_ << " inputs differ from ICU:" << first_; }

 private:
  size_t compared_ = 0, count_ = 0;
  std::string first_;
};

// The code points of each kind that the IDNA rules tell apart, from ICU.
struct Kinds {
  std::vector<char32_t> virama, marks;
  std::vector<char32_t> joining[6];  // by UJoiningType
  std::vector<char32_t> bidi[U_CHAR_DIRECTION_COUNT];
  std::vector<char32_t> cased, case_ignorable;

  Kinds() {
    for (char32_t c = 0x80; c < kEnd; ++c) {
      if (!is_scalar(c) || u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
      const auto cp = static_cast<UChar32>(c);
      if (u_getCombiningClass(cp) == 9) virama.push_back(c);
      if (U_GET_GC_MASK(cp) & U_GC_M_MASK) marks.push_back(c);
      joining[u_getIntPropertyValue(cp, UCHAR_JOINING_TYPE)].push_back(c);
      bidi[u_charDirection(cp)].push_back(c);
      if (u_hasBinaryProperty(cp, UCHAR_CASED)) cased.push_back(c);
      if (u_hasBinaryProperty(cp, UCHAR_CASE_IGNORABLE)) case_ignorable.push_back(c);
    }
  }
};

const Kinds& kinds() {
  static const Kinds k;
  return k;
}

// ------------------------------------------------------------------ IDNA

TEST(IdnaVersusIcu, EveryCodePointAloneAfterALetterAndInPunycode) {
  Differences differences;
  for (char32_t c = 0; c < kEnd; ++c) {
    if (!is_scalar(c)) continue;
    const std::string alone = utf8(c), after = "a" + alone;
    differences.compare(alone, idna_to_ascii(alone), test::icu::to_ascii(alone));
    differences.compare(after, idna_to_ascii(after), test::icu::to_ascii(after));
    // Unmapped and unnormalised on purpose: only valid labels may come out of Punycode.
    const char32_t label[] = {U'a', c};
    if (const auto ace = punycode_encode(std::u32string_view(label, 2))) {
      const std::string name = "xn--" + *ace;
      differences.compare(name, idna_to_ascii(name), test::icu::to_ascii(name));
    }
  }
}

// Names made of the code points each rule looks at, in random order.
class NameMaker {
 public:
  explicit NameMaker(uint32_t seed) : random_(seed) {}

  std::string name() {
    std::string out;
    const size_t labels = 1 + pick(4);
    for (size_t i = 0; i < labels; ++i) {
      if (i > 0) out += utf8(one_of({U'.', U'.', U'.', 0x3002, 0xFF0E, 0xFF61}));
      out += label();
    }
    if (pick(8) == 0) out += '.';
    return out;
  }

 private:
  using Pool = std::vector<char32_t>;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  char32_t one_of(std::initializer_list<char32_t> list) { return *(list.begin() + pick(list.size())); }
  char32_t from(const Pool& pool) { return pool.empty() ? U'a' : pool[pick(pool.size())]; }
  char32_t ascii() { return one_of({U'a', U'b', U'x', U'n', U'Z', U'0', U'7', U'-', U'_', U'$'}); }

  std::string label() {
    switch (pick(9)) {
      case 0: return joiners();
      case 1: return bidi();
      case 2: return deviations();
      case 3: return composition();
      case 4: return punycode();
      case 5: return broken_punycode();
      case 6: return anything();
      case 7: return long_label();
      default: return assorted();
    }
  }

  std::string sequence(size_t max, const std::function<char32_t()>& next) {
    std::u32string s;
    for (size_t n = 1 + pick(max); n > 0; --n) s += next();
    return utf8(s);
  }

  // ZWNJ and ZWJ in and out of their contexts.
  std::string joiners() {
    const Kinds& k = kinds();
    return sequence(6, [&] {
      switch (pick(10)) {
        case 0:
        case 1: return one_of({0x200C, 0x200D});
        case 2: return from(k.virama);
        case 3: return from(k.joining[U_JT_LEFT_JOINING]);
        case 4: return from(k.joining[U_JT_DUAL_JOINING]);
        case 5: return from(k.joining[U_JT_RIGHT_JOINING]);
        case 6: return from(k.joining[U_JT_TRANSPARENT]);
        case 7: return from(k.joining[U_JT_JOIN_CAUSING]);
        case 8: return from(k.joining[U_JT_NON_JOINING]);
        default: return ascii();
      }
    });
  }

  // Labels of each bidi kind, right-to-left ones among left-to-right ones.
  std::string bidi() {
    const Kinds& k = kinds();
    static constexpr UCharDirection kUsed[] = {U_LEFT_TO_RIGHT,           U_RIGHT_TO_LEFT,
                                               U_RIGHT_TO_LEFT_ARABIC,    U_ARABIC_NUMBER,
                                               U_EUROPEAN_NUMBER,         U_DIR_NON_SPACING_MARK,
                                               U_OTHER_NEUTRAL,           U_EUROPEAN_NUMBER_SEPARATOR,
                                               U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR,
                                               U_BOUNDARY_NEUTRAL,        U_WHITE_SPACE_NEUTRAL};
    return sequence(6, [&] {
      if (pick(5) == 0) return ascii();
      return from(k.bidi[kUsed[pick(std::size(kUsed))]]);
    });
  }

  // The characters nontransitional processing keeps and transitional maps.
  std::string deviations() {
    return sequence(5, [&] { return one_of({0xDF, 0x3C2, 0x3A3, 0x3C3, 0x200C, 0x200D, 0x1E9E, U'S', U's', U'a'}); });
  }

  // Letters and marks in and out of canonical order, precomposed letters,
  // Hangul jamo and syllables, and compatibility characters.
  std::string composition() {
    const Kinds& k = kinds();
    return sequence(6, [&] {
      switch (pick(9)) {
        case 0: return one_of({U'a', U'e', U'o', U'u', U'A', U'E'});
        case 1:
        case 2: return one_of({0x300, 0x301, 0x302, 0x303, 0x308, 0x31B, 0x323, 0x327, 0x345, 0x93C, 0x94D, 0x3099});
        case 3: return from(k.marks);
        case 4: return static_cast<char32_t>(0xC0 + pick(0x40));
        case 5: return static_cast<char32_t>(0x1E00 + pick(0x100));
        case 6:
          return one_of({static_cast<char32_t>(0x1100 + pick(19)), static_cast<char32_t>(0x1161 + pick(21)),
                         static_cast<char32_t>(0x11A7 + pick(28))});
        case 7: return static_cast<char32_t>(0xAC00 + pick(11172));
        default: return one_of({0xFF21, 0xFB00, 0x3231, 0x2488, 0x1D400, 0x2126, 0x212B, 0xF900, 0x0958, 0x0344});
      }
    });
  }

  // An "xn--" label ICU writes for one of the labels above, sometimes in
  // capitals or with a character changed, added or cut.
  std::string punycode() {
    std::string ace;
    for (int tries = 0; tries < 4 && ace.rfind("xn--", 0) != 0; ++tries) {
      std::string source;
      switch (pick(4)) {
        case 0: source = joiners(); break;
        case 1: source = bidi(); break;
        case 2: source = deviations(); break;
        default: source = composition(); break;
      }
      ace = test::icu::label_to_ascii(source);
    }
    if (ace.rfind("xn--", 0) != 0) return ace;
    switch (pick(6)) {
      case 0: ace[pick(ace.size())] = static_cast<char>(ascii()); break;
      case 1: ace += static_cast<char>(ascii()); break;
      case 2: ace.pop_back(); break;
      case 3:
        for (char& c : ace) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        break;
      default: break;
    }
    return ace;
  }

  std::string broken_punycode() {
    std::string s = "xn--";
    for (size_t n = pick(8); n > 0; --n) s += static_cast<char>(one_of({U'a', U'z', U'0', U'9', U'-', U'-', U'.'}));
    if (pick(3) == 0) s += utf8(one_of({0xE9, 0x161, 0x16B, 0x3B1, 0x1F600}));
    if (pick(3) == 0) s += static_cast<char>(ascii());
    return s;
  }

  std::string anything() {
    return sequence(5, [&] {
      char32_t c;
      do c = static_cast<char32_t>(pick(pick(2) ? 0x3000 : kEnd));
      while (!is_scalar(c) || c == '.');
      return c;
    });
  }

  // Around the DNS label length, and around the lengths Punycode refuses:
  // 1000 UTF-16 code units to write, 2000 characters to read.
  std::string long_label() {
    static constexpr size_t kLengths[] = {62, 63, 64, 499, 500, 501, 999, 1000, 1001};
    const size_t n = kLengths[pick(std::size(kLengths))];
    switch (pick(5)) {
      case 0: return std::string(n, 'a') + "\xC3\xA9";
      case 1: return utf8(std::u32string(n, 0xE9));
      case 2: return utf8(std::u32string(n, 0x1F600));
      case 3: return utf8(std::u32string(n, 0x628));
      default: {
        std::string ace = "xn--" + std::string(n + 1000 - pick(3), 'a') + "-9ca";
        return ace;
      }
    }
  }

  // Dots, ignored and disallowed code points, ASCII that the STD3 rules would
  // refuse, capitals, and letters.
  std::string assorted() {
    return sequence(6, [&] {
      return one_of({U'a',   U'B',   U'1',   U'-',   U'_',   U' ',   U'%',     U'\0',  0x7F,  0x80,  0xAD,
                     0x200B, 0xFE0F, 0x2024, 0x2488, 0xFFFD, 0xE000, 0x10FFFF, 0x3002, 0x130, 0x2C65});
    });
  }

  std::mt19937 random_;
};

TEST(IdnaVersusIcu, GeneratedNames) {
  constexpr uint32_t kSeed = 20240521;
  NameMaker maker(kSeed);
  Differences differences;
  for (int i = 0; i < 200000; ++i) {
    const std::string name = maker.name();
    differences.compare(name, idna_to_ascii(name), test::icu::to_ascii(name));
  }
}

// An ASCII label before a right-to-left one must meet the bidi rule as well.
TEST(IdnaVersusIcu, AsciiLabelsBeforeAndAfterRightToLeftOnes) {
  Differences differences;
  for (const char* ascii : {"a", "1a", "a1", "a-", "-a", "a_b", "a b", "a\tb", "xn--ls8h", "a1-2b"}) {
    for (const char* rtl : {"\xD7\x90", "\xD8\xA8\xD9\xA1",
                            "\xD7\x90"
                            "1",
                            "a\xD7\x90"}) {
      for (const std::string& name : {std::string(ascii) + "." + rtl, std::string(rtl) + "." + ascii,
                                      std::string(ascii) + ".." + rtl + ".", std::string(ascii) + ".\xC3\xA9." + rtl}) {
        differences.compare(name, idna_to_ascii(name), test::icu::to_ascii(name));
      }
    }
  }
}

// ------------------------------------------------------------ lower case

TEST(LowerVersusIcu, EveryCodePointAloneAndBesideASigma) {
  Differences differences;
  const auto compare = [&](const std::string& text) {
    differences.compare(text, unicode_lower(text), test::icu::lower(text));
  };
  const std::string sigma = "\xCE\xA3";
  for (char32_t c = 0; c < kEnd; ++c) {
    if (!is_scalar(c)) continue;
    const std::string one = utf8(c);
    compare(one);
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR) continue;
    compare(one + sigma);              // is it cased?
    compare("A" + one + sigma);        // may it stand between a letter and a final sigma?
    compare("A" + sigma + one + "A");  // and between a final sigma and a letter?
  }
}

TEST(LowerVersusIcu, GeneratedTextsAroundSigma) {
  const Kinds& k = kinds();
  std::mt19937 random(7);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  Differences differences;
  for (int i = 0; i < 100000; ++i) {
    std::u32string text;
    for (size_t n = 1 + pick(8); n > 0; --n) {
      switch (pick(6)) {
        case 0:
        case 1: text += 0x3A3; break;
        case 2: text += k.cased[pick(k.cased.size())]; break;
        case 3: text += k.case_ignorable[pick(k.case_ignorable.size())]; break;
        case 4: text += std::u32string_view(U" .'\u0130\u0307I").at(pick(6)); break;
        default: text += static_cast<char32_t>(pick(0x500)); break;
      }
    }
    const std::string s = utf8(text);
    differences.compare(s, unicode_lower(s), test::icu::lower(s));
  }
}

// Bytes that are not all UTF-8, for the texts read from outside.
std::string random_bytes(std::mt19937& random) {
  static constexpr unsigned char kBytes[] = {'a',  'Z',  ' ',  '\t', 0x80, 0x85, 0xA0, 0xBF, 0xC2, 0xC3, 0xCE, 0xA3,
                                             0xE0, 0xE2, 0xE3, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x80, 0x80, 0x9F};
  std::uniform_int_distribution<size_t> length(0, 10), byte(0, std::size(kBytes) - 1);
  std::string s;
  for (size_t n = length(random); n > 0; --n) s += static_cast<char>(kBytes[byte(random)]);
  return s;
}

TEST(LowerVersusIcu, InvalidUtf8) {
  std::mt19937 random(11);
  Differences differences;
  for (int i = 0; i < 100000; ++i) {
    const std::string s = random_bytes(random);
    differences.compare(s, unicode_lower(s), test::icu::lower(s));
  }
}

// ------------------------------------------------------------ white space

TEST(WhiteSpaceVersusIcu, EveryCodePoint) {
  Differences differences;
  for (char32_t c = 0; c < kEnd; ++c) {
    if (!is_scalar(c)) continue;
    EXPECT_EQ(is_white_space(c), test::icu::white_space(static_cast<UChar32>(c))) << static_cast<uint32_t>(c);
    const std::string text = utf8(c) + "x" + utf8(c);
    differences.compare(text, std::string(trim_unicode(text)), std::string(test::icu::trim(text)));
  }
}

TEST(WhiteSpaceVersusIcu, TrimmingInvalidUtf8) {
  std::mt19937 random(13);
  Differences differences;
  for (int i = 0; i < 100000; ++i) {
    const std::string s = random_bytes(random);
    differences.compare(s, std::string(trim_unicode(s)), std::string(test::icu::trim(s)));
  }
}

}  // namespace
}  // namespace kc
