#pragma once
// What ICU answers for the Unicode work the program does itself: the same ICU
// calls, with the same options and the same reading of their errors, that the
// program made when it linked ICU. The *_versus_icu tests and fuzz target
// compare the program with these.
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kc::test::icu {

// UTS #46 ToASCII with the URL Standard's settings; hyphen, length and
// empty-label errors do not count.
inline std::optional<std::string> to_ascii(std::string_view name) {
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    if (U_FAILURE(err)) std::abort();
    return p;
  }();
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// One label in its "xn--" form, ICU's way (any errors ignored): a source of
// valid Punycode that is not ours.
inline std::string label_to_ascii(std::string_view label) {
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    if (U_FAILURE(err)) std::abort();
    return p;
  }();
  std::string out(label.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = uidna_labelToASCII_UTF8(idna, label.data(), static_cast<int32_t>(label.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::string(label);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Full lower-casing in the root locale.
inline std::string lower(std::string_view text) {
  ::icu::UnicodeString u =
      ::icu::UnicodeString::fromUTF8(::icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(::icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

inline bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Trimming of White_Space at both ends, stopping at an invalid sequence.
inline std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int32_t i = static_cast<int32_t>(start);
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !white_space(c)) break;
    start = static_cast<size_t>(i);
  }
  size_t end = s.size();
  while (end > start) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(s.data(), static_cast<int32_t>(start), i, c);
    if (c < 0 || !white_space(c)) break;
    end = static_cast<size_t>(i);
  }
  return s.substr(start, end - start);
}

}  // namespace kc::test::icu
