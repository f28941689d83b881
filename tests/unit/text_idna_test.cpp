// Domain names to ASCII, one case per rule; the *_versus_icu tests compare
// every code point and many made-up names with ICU where ICU is at hand.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/idna.hpp"
#include "text/punycode.hpp"
#include "text/text.hpp"
#include "text/unicode_tables.hpp"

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

// UTS #46's conformance data (tests/data/idna/README.md). Columns: 1 the
// source, 2 toUnicode (blank: the source), 3 its status (blank: none), 4
// toAsciiN, the nontransitional ToASCII that the WHATWG URL Standard asks for
// (blank: column 2), 5 its status (blank: column 3; "[]": none). Columns 6 and
// 7, transitional processing, do not apply.
struct IdnaRow {
  size_t line = 0;
  std::string source, unicode, ascii;
  std::set<std::string> status;
  bool surrogate = false;  // the source holds one, escaped
};

// "\uXXXX" and "\x{X...}" to UTF-8.
std::string unescape(std::string_view field, bool& surrogate) {
  std::string out;
  for (size_t i = 0; i < field.size();) {
    size_t digits = 0, skip = 0;
    if (field.substr(i, 2) == "\\u" && i + 6 <= field.size()) {
      digits = 4;
      skip = 2;
    } else if (field.substr(i, 3) == "\\x{") {
      digits = field.find('}', i) - i - 3;
      skip = 3;
    }
    if (!digits) {
      out += field[i++];
      continue;
    }
    const auto cp = static_cast<char32_t>(std::stoul(std::string(field.substr(i + skip, digits)), nullptr, 16));
    if (cp >= 0xD800 && cp <= 0xDFFF) surrogate = true;
    else append_utf8(out, cp);
    i += skip + digits + (skip == 3 ? 1 : 0);
  }
  return out;
}

std::set<std::string> statuses(std::string_view field) {
  std::set<std::string> codes;
  std::string code;
  for (char c : field) {
    if (c == '[' || c == ']' || c == ',' || c == ' ') {
      if (!code.empty()) codes.insert(code);
      code.clear();
    } else {
      code += c;
    }
  }
  return codes;
}

struct IdnaData {
  std::string version;  // "# Version: 13.0.0"
  std::vector<IdnaRow> rows;
};

IdnaData read_idna_data() {
  IdnaData data;
  std::ifstream in(KC_SOURCE_DIR "/tests/data/idna/IdnaTestV2.txt");
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("# Version: ")) data.version = line.substr(11);
    const std::string_view text = std::string_view(line).substr(0, line.find('#'));
    std::vector<std::string> columns;
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find(';', start), text.size());
      columns.emplace_back(trim_ascii(text.substr(start, end - start)));
      start = end + 1;
    }
    if (columns.size() < 5) continue;
    IdnaRow row;
    row.line = number;
    row.source = unescape(columns[0], row.surrogate);
    row.unicode = columns[1].empty() ? row.source : unescape(columns[1], row.surrogate);
    row.ascii = columns[3].empty() ? row.unicode : unescape(columns[3], row.surrogate);
    row.status = statuses(columns[4].empty() ? columns[2] : columns[4]);
    data.rows.push_back(std::move(row));
  }
  return data;
}

// Whether UseSTD3ASCIIRules, which the data assumes and the WHATWG settings
// turn off, decides about a code point of `source`: ASCII other than letters,
// digits, "-" and ".", the three symbols that decompose to "=", "<" or ">"
// with a slash, and what maps to text with any of them or with a dot inside
// (U+2488 "1." and its kind).
bool std3_decides(std::string_view source) {
  const auto ldh = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  for (const char32_t c : utf8_decode(source)) {
    if (c < 0x80) {
      if (!ldh(c) && c != '.') return true;
      continue;
    }
    if (c == 0x2260 || c == 0x226E || c == 0x226F) return true;
    const auto mapped = unicode::idna_mapping(c);
    if (!mapped) continue;
    // A full stop alone separates labels; in a longer mapping it is STD3's.
    for (const char32_t m : *mapped)
      if (m < 0x80 && !ldh(m) && (m != '.' || mapped->size() > 1)) return true;
  }
  return false;
}

TEST(IdnaToAscii, ConformanceData) {
  const IdnaData data = read_idna_data();
  ASSERT_GT(data.rows.size(), 6000u) << "tests/data/idna/IdnaTestV2.txt is missing or short";
  const bool same_version = data.version.starts_with(std::string(unicode::unicode_version()) + ".");
  if (!same_version)
    std::cout << "note: the IDNA conformance data is of Unicode " << data.version
              << "; this build's tables follow Unicode " << unicode::unicode_version() << " (ICU)\n";
  // Rows that the data's Unicode version judges otherwise than this build's
  // tables and ICU do, left out while the versions differ.
  const std::set<std::string> judged_otherwise = {
      // U+18C4E, a Khitan Small Script character of Unicode 13.0, is
      // disallowed in this data (13.0) and valid since.
      "\u3A1B\U00018C4E.\u30027\u0D01",
      "xn--mbm8237g..xn--7-7hf",
  };
  // Errors of the checks the WHATWG settings leave out: CheckHyphens (V2,
  // V3), VerifyDnsLength (A4_1, A4_2, and X4_2, an empty label). (The data's
  // header lists P4 for VerifyDnsLength too, but its rows use P4 for Punycode
  // that does not decode, which the WHATWG settings do refuse.)
  const std::set<std::string> unchecked = {"V2", "V3", "A4_1", "A4_2", "X4_2"};
  size_t compared = 0, surrogates = 0, std3 = 0;
  for (const auto& row : data.rows) {
    std::set<std::string> errors;
    for (const auto& code : row.status)
      if (!unchecked.contains(code)) errors.insert(code);
    // A URL's host is text; a lone surrogate cannot be in it.
    if (row.surrogate) {
      ++surrogates;
      continue;
    }
    // The data refuses these under STD3 rules (as disallowed, P1, or in a
    // decoded "xn--" label as not valid, V6), which the WHATWG settings do not
    // apply, and gives no answer without them.
    if ((errors.contains("P1") || errors.contains("V6")) && (std3_decides(row.source) || std3_decides(row.unicode))) {
      ++std3;
      continue;
    }
    if (!same_version && judged_otherwise.contains(row.source)) continue;
    ++compared;
    const std::optional<std::string> want = errors.empty() ? std::optional(row.ascii) : std::nullopt;
    EXPECT_EQ(idna_to_ascii(row.source), want) << "IdnaTestV2.txt line " << row.line << ": " << row.source;
  }
  std::cout << "IDNA conformance: " << compared << " rows compared, " << std3 << " left out for STD3 rules, "
            << surrogates << " for lone surrogates, " << (same_version ? 0 : judged_otherwise.size())
            << " judged otherwise by the data's Unicode version\n";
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
