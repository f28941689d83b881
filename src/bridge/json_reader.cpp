#include "bridge/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/text.hpp"

namespace kc {

namespace {

struct Failure {
  JsonFault::Kind kind;
  std::string message;
  bool positioned = false;
  size_t line = 0;
  size_t column = 0;

  std::string text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";

// A number as the rejection texts write it: the shortest digits that read
// back, never in exponent form, with ".0" when there is no decimal point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exp10 = std::stoi(sci.substr(e + 1));
  if (const auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  // digits d0 d1 ... with the decimal point after d0, scaled by 10^exp10.
  const int point = 1 + exp10;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// A string as the rejection texts quote it: in double quotes, with escapes for
// quotes, backslashes and characters that do not print.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    // The reader quotes only strings it has checked, so every sequence is whole.
    const char32_t cp = utf8_at(s, i, len).value_or(0xFFFD);
    const auto raw = s.substr(i, len);
    i += len;
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const bool unprintable = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                             cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
    if (unprintable) {
      char hex[16];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{" + std::string(hex, r.ptr) + "}";
    } else {
      out += raw;
    }
  }
  return out + "\"";
}

std::string invalid_type(const std::string& unexpected, std::string_view expected) {
  return "invalid type: " + unexpected + ", expected " + std::string(expected);
}

struct Number {
  enum { U64, I64, F64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case U64: return "integer `" + std::to_string(u) + "`";
      case I64: return "integer `" + std::to_string(i) + "`";
      default: return "floating point `" + float_text(f) + "`";
    }
  }
};

class Reader {
 public:
  Reader(std::string_view text, std::span<const JsonField> fields, std::vector<JsonFieldValue>& values)
      : s_(text), fields_(fields), values_(values), seen_(fields.size(), false) {}

  // The whole text as the struct of the fields.
  void read_struct(std::string_view type_name) {
    const auto peek = skip_ws();
    if (!peek) fail_peek(EOF_VALUE);
    const std::string expected = "struct " + std::string(type_name);
    if (*peek == '[' || *peek == '{') {
      const bool seq = *peek == '[';
      eat();
      try {
        if (seq) visit_seq(expected);
        else visit_map();
      } catch (Failure& f) {
        // The closing bracket is still read, which moves the position of a
        // fault that has none yet (missing or duplicate field).
        try {
          seq ? end_seq() : end_map();
        } catch (Failure&) {
        }
        fix(f);
        throw;
      }
      seq ? end_seq() : end_map();
    } else {
      throw peek_invalid_type(expected);
    }
    if (skip_ws()) fail_peek(TRAILING_CHARACTERS);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::span<const JsonField> fields_;
  std::vector<JsonFieldValue>& values_;
  std::vector<bool> seen_;  // a field read, null included

  // Position after `index` bytes: 1-based line, column = bytes since the last
  // line feed.
  void position(size_t index, Failure& f) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < index; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    f.positioned = true;
    f.line = line;
    f.column = index - line_start;
  }

  Failure syntax(const char* msg, size_t index) const {
    Failure f{JsonFault::Syntax, msg};
    position(index, f);
    return f;
  }
  // A fault in what was read, or in the character at the cursor.
  [[noreturn]] void fail_here(const char* msg) const { throw syntax(msg, i_); }
  [[noreturn]] void fail_peek(const char* msg) const { throw syntax(msg, std::min(i_ + 1, s_.size())); }
  static Failure data(std::string msg) { return Failure{JsonFault::Data, std::move(msg)}; }
  void fix(Failure& f) const {
    if (!f.positioned) position(i_, f);
  }

  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  void eat() { ++i_; }
  std::optional<unsigned char> next() {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
    return std::nullopt;
  }
  std::optional<unsigned char> skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return std::nullopt;
  }

  void parse_ident(std::string_view rest) {
    for (char want : rest) {
      const auto c = next();
      if (!c) fail_here(EOF_VALUE);
      if (*c != static_cast<unsigned char>(want)) fail_here(EXPECTED_IDENT);
    }
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // ---- strings -----------------------------------------------------------

  uint16_t hex_escape() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here(EOF_STRING);
    }
    uint16_t v = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else {
        good = false;
        d = 0;
      }
      v = static_cast<uint16_t>((v << 4) | d);
    }
    i_ += 4;
    if (!good) fail_here(INVALID_ESCAPE);
    return v;
  }

  unsigned char next_in_string() {
    const auto c = next();
    if (!c) fail_here(EOF_STRING);
    return *c;
  }

  void unicode_escape(std::string& out) {
    uint16_t n = hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) fail_here(LONE_SURROGATE);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (i_ >= s_.size()) fail_here(EOF_STRING);
    if (s_[i_] != '\\') {
      eat();
      fail_here(END_OF_HEX_ESCAPE);
    }
    eat();
    if (i_ >= s_.size()) fail_here(EOF_STRING);
    if (s_[i_] != 'u') {
      eat();
      fail_here(END_OF_HEX_ESCAPE);
    }
    eat();
    const uint16_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(LONE_SURROGATE);
    append_utf8(out, ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // After the opening quote. A string that is read (`out` given) is decoded
  // and must be UTF-8, which is reported at its end, after any other fault in
  // it; in one that is skipped only the escapes are checked. Escapes always
  // give whole sequences, so only the raw runs between them need checking.
  void scan_string(std::string* out) {
    static constexpr std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
    bool invalid = false;
    for (;;) {
      const size_t start = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80 || !out) {
          ++i_;
          continue;
        }
        // A sequence, or its maximal invalid part, which never takes in a
        // quote, a backslash or a control character.
        size_t length;
        if (!utf8_at(s_, i_, length)) invalid = true;
        i_ += length;
      }
      if (out) out->append(s_.substr(start, i_ - start));
      if (i_ == s_.size()) fail_here(EOF_STRING);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') {
        // A skipped string reports the control character itself, a read one what follows it.
        if (out) ++i_;
        fail_here(CONTROL_CHARACTER);
      }
      ++i_;
      const char e = static_cast<char>(next_in_string());
      if (const auto k = simple.find(e); k != std::string_view::npos) {
        if (out) *out += meaning[k];
      } else if (e != 'u') {
        fail_here(INVALID_ESCAPE);
      } else if (out) {
        unicode_escape(*out);
      } else {
        hex_escape();
      }
    }
    if (invalid) fail_here(INVALID_CODE_POINT);
  }

  std::string parse_str() {
    std::string out;
    scan_string(&out);
    return out;
  }

  // ---- numbers -----------------------------------------------------------

  // Number syntax from the first digit (a minus sign already eaten); true
  // for a fraction or an exponent. The end of the input in a number that is
  // read is reported as such, in a skipped one as an invalid number.
  bool scan_number(bool read) {
    const char* eof = read ? EOF_VALUE : INVALID_NUMBER;
    const auto first = next();
    if (!first) fail_here(eof);
    if (*first == '0') {
      if (is_digit(peek_or_null())) fail_peek(INVALID_NUMBER);
    } else if (is_digit(*first)) {
      while (is_digit(peek_or_null())) eat();
    } else {
      fail_here(INVALID_NUMBER);
    }
    bool is_float = false;
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      bool digit = false;
      while (is_digit(peek_or_null())) {
        eat();
        digit = true;
      }
      if (!digit) fail_peek(peek() ? INVALID_NUMBER : eof);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      const auto d = next();
      if (!d) fail_here(eof);
      if (!is_digit(*d)) fail_here(INVALID_NUMBER);
      while (is_digit(peek_or_null())) eat();
    }
    return is_float;
  }

  // At the first digit (a minus sign already eaten when !positive).
  Number parse_number(bool positive) {
    const size_t start = positive ? i_ : i_ - 1;
    const bool is_float = scan_number(true);
    const std::string text(s_.substr(start, i_ - start));
    Number n{Number::F64};
    if (!is_float) {
      const std::string_view digits = positive ? std::string_view(text) : std::string_view(text).substr(1);
      uint64_t mag = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec == std::errc()) {
        if (positive) return Number{Number::U64, mag};
        if (mag != 0 && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          n.kind = Number::I64;
          n.i = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                    ? std::numeric_limits<int64_t>::min()
                    : -static_cast<int64_t>(mag);
          return n;
        }
      }
    }
    n.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(n.f)) fail_here(NUMBER_OUT_OF_RANGE);
    return n;
  }

  // ---- values ------------------------------------------------------------

  // The one dispatch on the first character of a value. A scalar is read
  // whole: with `what`, kept to name it, else only checked. A container is
  // named, or entered (its bracket eaten) when skipping.
  enum class Token { Scalar, List, Map };
  // null, true or false, from its first letter, at the cursor.
  Token literal(std::string_view rest, const char* name, std::string* what) {
    eat();
    parse_ident(rest);
    if (what) *what = name;
    return Token::Scalar;
  }
  Token value_token(std::string* what) {
    switch (peek_or_null()) {
      case 'n': return literal("ull", "null", what);
      case 't': return literal("rue", "boolean `true`", what);
      case 'f': return literal("alse", "boolean `false`", what);
      case '-':
        eat();
        if (what) *what = parse_number(false).unexpected();
        else scan_number(false);
        return Token::Scalar;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (what) *what = parse_number(true).unexpected();
        else scan_number(false);
        return Token::Scalar;
      case '"':
        eat();
        if (what) *what = "string " + debug_string(parse_str());
        else scan_string(nullptr);
        return Token::Scalar;
      case '[':
        if (what) *what = "sequence";
        else eat();
        return Token::List;
      case '{':
        if (what) *what = "map";
        else eat();
        return Token::Map;
      default: fail_peek(EXPECTED_VALUE);
    }
  }

  // The value at the cursor is not what `expected` wants: read it far enough
  // to name it.
  Failure peek_invalid_type(std::string_view expected) {
    std::string what;
    value_token(&what);
    auto f = data(invalid_type(what, expected));
    fix(f);
    return f;
  }

  std::string read_string() {
    const auto c = skip_ws();
    if (!c) fail_peek(EOF_VALUE);
    if (*c != '"') throw peek_invalid_type("a string");
    eat();
    return parse_str();
  }

  uint64_t read_u64() {
    const auto c = skip_ws();
    if (!c) fail_peek(EOF_VALUE);
    Number n;
    if (*c == '-') {
      eat();
      n = parse_number(false);
    } else if (is_digit(*c)) {
      n = parse_number(true);
    } else {
      throw peek_invalid_type("u64");
    }
    if (n.kind == Number::U64) return n.u;
    Failure f = n.kind == Number::I64 ? data("invalid value: " + n.unexpected() + ", expected u64")
                                      : data(invalid_type(n.unexpected(), "u64"));
    fix(f);
    throw f;
  }

  // true when the optional value is null.
  bool read_null() {
    if (skip_ws() == 'n') {
      eat();
      parse_ident("ull");
      return true;
    }
    return false;
  }

  void read_field(size_t k) {
    seen_[k] = true;
    JsonFieldValue& v = values_[k];
    switch (fields_[k].kind) {
      case JsonFieldKind::String: v.text = read_string(); break;
      case JsonFieldKind::OptionalString:
        if (!read_null()) v.text = read_string();
        break;
      case JsonFieldKind::OptionalU64:
        if (!read_null()) v.number = read_u64();
        break;
    }
  }

  // Skips one well-formed value of any depth without recursion.
  void ignore_value() {
    std::string stack;
    for (;;) {
      const auto peek = skip_ws();
      if (!peek) fail_peek(EOF_VALUE);
      const Token token = value_token(nullptr);
      const char opened = token == Token::List ? '[' : token == Token::Map ? '{' : 0;
      char frame;
      bool accept_comma;
      if (opened) {
        frame = opened;
        accept_comma = false;
      } else {
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      // Close every container that ends here; stop at a comma or a new value.
      for (;;) {
        const auto c = skip_ws();
        if (!c) fail_peek(frame == '[' ? EOF_LIST : EOF_OBJECT);
        if (*c == ',' && accept_comma) {
          eat();
          break;
        }
        const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
        if (!closes) {
          if (accept_comma) fail_peek(frame == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA);
          break;
        }
        eat();
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      if (frame == '{') {
        const auto c = skip_ws();
        if (!c) fail_peek(EOF_OBJECT);
        if (*c != '"') fail_peek(KEY_MUST_BE_STRING);
        eat();
        scan_string(nullptr);
        const auto colon = skip_ws();
        if (!colon) fail_peek(EOF_OBJECT);
        if (*colon != ':') fail_peek(EXPECTED_COLON);
        eat();
      }
      stack.push_back(frame);
    }
  }

  // ---- containers --------------------------------------------------------

  // Between container members: a comma before every member but the first.
  // `c` is the character at the reading position; returns the member's first.
  unsigned char member_start(unsigned char c, bool& first, char close, const char* missing_comma) {
    std::optional<unsigned char> at = c;
    if (c == ',' && !first) {
      eat();
      at = skip_ws();
    } else if (first) {
      first = false;
    } else {
      fail_peek(missing_comma);
    }
    if (!at) fail_peek(EOF_VALUE);
    if (*at == static_cast<unsigned char>(close)) fail_peek(TRAILING_COMMA);
    return *at;
  }

  void visit_map() {
    bool first = true;
    for (;;) {
      auto c = skip_ws();
      if (!c) fail_peek(EOF_OBJECT);
      if (*c == '}') break;
      if (member_start(*c, first, '}', EXPECTED_OBJECT_COMMA) != '"') fail_peek(KEY_MUST_BE_STRING);
      eat();
      const std::string key = parse_str();
      size_t field = 0;
      while (field < fields_.size() && fields_[field].name != key) ++field;
      const bool known = field < fields_.size();
      if (known && seen_[field]) throw data("duplicate field `" + key + "`");
      const auto colon = skip_ws();
      if (!colon) fail_peek(EOF_OBJECT);
      if (*colon != ':') fail_peek(EXPECTED_COLON);
      eat();
      if (known) read_field(field);
      else ignore_value();
    }
    for (size_t k = 0; k < fields_.size(); ++k)
      if (fields_[k].kind == JsonFieldKind::String && !seen_[k])
        throw data("missing field `" + std::string(fields_[k].name) + "`");
  }

  void end_map() {
    const auto c = skip_ws();
    if (!c) fail_here(EOF_OBJECT);
    if (*c == '}') {
      eat();
      return;
    }
    fail_peek(*c == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }

  void visit_seq(const std::string& expected) {
    bool first = true;
    for (size_t k = 0; k < fields_.size(); ++k) {
      auto c = skip_ws();
      if (!c) fail_peek(EOF_LIST);
      if (*c == ']')
        throw data("invalid length " + std::to_string(k) + ", expected " + expected + " with " +
                   std::to_string(fields_.size()) + " elements");
      member_start(*c, first, ']', EXPECTED_LIST_COMMA);
      read_field(k);
    }
  }

  void end_seq() {
    const auto c = skip_ws();
    if (!c) fail_here(EOF_LIST);
    if (*c == ']') {
      eat();
      return;
    }
    if (*c == ',') {
      eat();
      if (skip_ws() == ']') fail_peek(TRAILING_COMMA);
      fail_peek(TRAILING_CHARACTERS);
    }
    fail_peek(TRAILING_CHARACTERS);
  }
};

}  // namespace

std::variant<std::vector<JsonFieldValue>, JsonFault> read_json_struct(std::string_view json, std::string_view name,
                                                                      std::span<const JsonField> fields) {
  std::vector<JsonFieldValue> values(fields.size());
  try {
    Reader(json, fields, values).read_struct(name);
  } catch (const Failure& f) {
    return JsonFault{f.kind, f.text()};
  }
  return values;
}

}  // namespace kc
