/*
 * Parses URL text into a Url the way the URL Standard's basic parser does, and writes a Url back
 * out as href and its parts. parse_url cleans the input, then runs a state machine over its bytes
 * one at a time, building scheme, credentials, host, port, path segments, query and fragment. A
 * state passes the current byte to the next state by stepping the position back. Hosts go through
 * parse_host, which picks IPv6, opaque, IPv4 or domain handling, and each component is
 * percent-encoded with one bit set from kEncode. The accessors only read fields the parser has
 * already normalized, such as a dropped default port.
 */
#include "text/url.hpp"

#include <array>
#include <cstddef>

#include "text/idna.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// Percent-encode sets, one bit each; every set contains the sets above it
// except that the query sets and the fragment set branch off the C0 set.
enum : uint8_t {
  kC0 = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
  kComponent = 64,
};

// Each byte gets the bits of every set that contains it, built up from the previous sets. A space,
// for example, is in every set but C0, so it gets 2 | 4 | 8 | 16 | 32 | 64 = 126, and '?' only
// enters at the path set.
constexpr std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> t{};
  const auto has = [](std::string_view chars, int c) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (int c = 0; c < 256; ++c) {
    uint8_t m = 0;
    // Everything from 0x7F up counts as C0 here, so DEL and every UTF-8 lead and continuation byte
    // are always encoded.
    const bool c0 = c < 0x20 || c > 0x7E;
    if (c0) m |= kC0;
    if (c0 || has(" \"<>`", c)) m |= kFragment;
    const bool query = c0 || has(" \"#<>", c);
    if (query) m |= kQuery;
    if (query || c == '\'') m |= kSpecialQuery;
    const bool path = query || has("?^`{}", c);
    if (path) m |= kPath;
    const bool userinfo = path || has("/:;=@[\\]|", c);
    if (userinfo) m |= kUserinfo;
    if (userinfo || has("$%&+,", c)) m |= kComponent;
    t[static_cast<size_t>(c)] = m;
  }
  return t;
}

// Built at compile time, so encoding a byte is one table read and one bit test.
constexpr std::array<uint8_t, 256> kEncode = make_encode_table();

constexpr char kHex[] = "0123456789ABCDEF";

// Input is UTF-8 and every set holds all non-ASCII code points, so encoding
// byte by byte equals encoding code point by code point.
void append_encoded(std::string& out, unsigned char c, uint8_t set) {
  // Upper-case hex as the standard writes it: byte 0xE9 becomes "%E9".
  if (kEncode[c] & set) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful for a byte that passed is_hex: OR-ing 0x20 folds 'A'–'F' onto 'a'–'f' before
// subtracting.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains also forbid every other C0 control, '%' and DEL, on top of the host set.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

Error url_error(std::string_view reason) { return Error("invalid URL: " + std::string(reason)); }

// ---------------------------------------------------------------- hosts

// Digits of one IPv4 part; large values saturate (any of them fails later).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x" or "0X" switches to hex, and any other leading zero followed by more digits switches to
  // octal. A bare "0x" is left with no digits and reads as 0, and a digit outside the radix, such
  // as '9' in octal, fails.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    v = v * radix + d;
    // The cap keeps v * 16 + 15 within 64 bits. A capped part still exceeds every limit that
    // parse_ipv4 allows, so it fails there.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

// A trailing dot is ignored, and the last label counts as a number if it is all decimal digits or
// parses as an IPv4 part. "example.com" gives false. "foo.09" gives true and then fails in
// parse_ipv4, because 09 is not valid octal.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before a fifth part is parsed, so "1.2.3.4.5" fails. An empty part, as in "1..2",
    // fails in parse_ipv4_number.
    if (count == 4) return url_error("invalid IPv4 address");
    const auto n = parse_ipv4_number(part);
    if (!n) return url_error("invalid IPv4 address");
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return url_error("invalid IPv4 address");
  // count is at least 1 here, because the loop stores a part before it can break. A single part,
  // such as "3232235777", may use all 32 bits.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return url_error("invalid IPv4 address");
  uint64_t v = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 255) + '.' + std::to_string((v >> 8) & 255) + '.' +
         std::to_string(v & 255);
}

// Reads up to eight 16-bit pieces into a. compress records the piece index where "::" stood, and
// the pieces after it are moved to the end afterwards. The result is written in canonical form
// inside brackets.
Result<std::string> parse_ipv6(std::string_view s) {
  const Error bad = url_error("invalid IPv6 address");
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  // A leading colon is only allowed as "::", which opens the address with the compressed run.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means this piece began an embedded IPv4 tail, so the hex digits just read are re-read
    // as decimal. The tail fills two pieces, so it must start at piece 6 or earlier.
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= static_cast<size_t>(length);
      if (piece > 6) return bad;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          // A multi-digit byte may not start with 0, so "01" is refused while "0" is accepted.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return bad;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return bad;
          ++p;
        }
        // Each decimal byte shifts into the current piece, and the piece advances after the second
        // and fourth byte.
        a[static_cast<size_t>(piece)] = static_cast<uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is invalid.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    a[static_cast<size_t>(piece++)] = static_cast<uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end. For "1::2", a holds [1,2,0,…], piece is 2 and
  // compress is 1, so one swap of a[7] with a[1] gives [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The previous piece already wrote its trailing ':', so a run that does not start at 0 needs
      // only one more. A run reaching piece 7 gets no ':' after it, so [1,0,…,0] prints "1::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    const unsigned v = a[static_cast<size_t>(i)];
    bool started = false;
    // Leading zeros are dropped, but the last nibble is always written, so a zero piece prints
    // "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kLowerHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// For non-special schemes: bytes forbidden in a host are refused, and everything else is kept,
// with only C0 and non-ASCII bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host(c)) return url_error("invalid host character");
    append_encoded(out, c, kC0);
  }
  return out;
}

// UTS #46 ToASCII as the URL Standard sets it (text/idna.hpp); the
// forbidden-code-point check below catches the harmful ASCII it lets through.
// An ASCII name is only lower-cased: "xn--" labels that do not decode to a
// valid label ("xn--", "xn--pokxncvks") are kept as written, not refused.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    // ASCII input skips IDNA apart from lower-casing, so "EXAMPLE.com" becomes "example.com".
    out = ascii_lower(domain);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return url_error("invalid domain name");
    out = std::move(*converted);
  }
  // Reached when conversion yields nothing, as for an empty domain.
  if (out.empty()) return url_error("empty host");
  for (char c : out)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return url_error("invalid domain character");
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" and a missing "]" are both refused before the IPv6 parser sees the text.
    if (input.size() < 2 || input.back() != ']') return url_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);
  // Percent escapes are decoded first, and any invalid UTF-8 they produce becomes U+FFFD before
  // the domain is converted.
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // A name whose last label is numeric must be a valid IPv4 address, and the address is returned
  // in dotted form.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------- paths

bool is_drive_letter(std::string_view s) {
  // "C:" and "C|" both count, and "C|" is normalized later.
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// The drive letter must be the whole text or be followed by '/', '\\', '?' or '#', so "C:x" does
// not count.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "%2e" and "%2E" both count as a dot, since OR-ing 0x20 folds the case.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  // Consumes one dot, either "." or a case-insensitive "%2e", and advances i past it. So ".%2E"
  // and "%2e." both count as a double dot.
  const auto dot_at = [&](size_t& i) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      return true;
    }
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  size_t i = 0;
  // NOLINTNEXTLINE(misc-redundant-expression): each call takes one dot.
  return dot_at(i) && dot_at(i) && i == s.size();
}

// In a file URL, a path that is only a drive letter such as "C:" is never shortened. On any other
// URL, an empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded. "%zz" and a trailing "%4" are copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Nothing for "file" and for non-special schemes, so they never drop a port.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_port() const {
  if (!host) return {};
  return port ? *host + ':' + std::to_string(*port) : *host;
}

std::string Url::pathname() const {
  // An opaque path is a single string, such as "x@y" in "mailto:x@y". Otherwise each segment gets
  // a leading '/', so ["a",""] becomes "/a/".
  if (opaque_path) return path.empty() ? std::string() : path[0];
  size_t n = 0;
  for (const auto& seg : path) n += seg.size() + 1;
  std::string out;
  out.reserve(n);
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

// An empty query gives "" here, although href still writes "?" for it.
std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    // The '@' is written only when there is a username or a password, and ':' only when there is a
    // password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without it "//" at the start of the path would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
  std::string lossy;
  // lossy owns the repaired text, and raw points into it for the rest of the parse.
  if (!is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    raw = lossy;
  }
  // Leading and trailing C0 controls and spaces are dropped, and tabs and newlines anywhere inside
  // are removed.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  constexpr int kEof = -1;
  const auto n = static_cast<ptrdiff_t>(in.size());
  // Out-of-range positions read as kEof. This lets the loop process one final EOF step, and lets a
  // state look ahead at p + 1 safely.
  const auto at = [&](ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<size_t>(i)]) : kEof;
  };
  // The unparsed text from position i on, which the file states use to test for a drive letter.
  // The position is clamped so it never passes the end.
  const auto rest = [&](ptrdiff_t i) { return std::string_view(in).substr(static_cast<size_t>(std::min(i, n))); };

  Url url;
  State state = State::scheme_start;
  std::string buf;
  bool special = false;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  ptrdiff_t p = 0;

  const auto set_scheme = [&](std::string s) {
    url.scheme = std::move(s);
    special = is_special_scheme(url.scheme);
  };
  const auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  // A state that steps p back hands the current byte to the next state, because p is incremented
  // at the bottom. The loop stops only after a step taken with p at n, so each ending state sees
  // EOF.
  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buf += lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buf += lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buf));
          buf.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // A non-special scheme without a '/', as in "mailto:x", has one opaque path segment
            // and no host.
            url.opaque_path = true;
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buf.clear();
          state = State::no_scheme;
          // Becomes 0 after the increment, so the whole input is read again.
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path only accepts a fragment-only reference such as "#x".
        // Everything else is copied from the base.
        if (!base || (base->opaque_path && c != '#')) return url_error("relative URL without a base");
        if (base->opaque_path) {
          set_scheme(base->scheme);
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else {
          state = base->scheme == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base->scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Copies the base's authority, path and query. At EOF the result is the base without its
          // fragment.
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A plain segment replaces the last base segment: base path ["a","b"] with "c" becomes
            // ["a"], then ["a","c"].
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // "/x" is not preceded by a second slash, so it keeps the base's authority and builds a
          // fresh path.
          copy_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Both slashes are consumed when present, and otherwise the byte is re-read. The next
        // state skips any number of slashes or backslashes.
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Only the last '@' ends the credentials. An earlier '@' was consumed as a separator, so
          // it is put back as "%40". "a:b@c@h" gives username "a" and password "b%40c".
          if (at_sign_seen) buf.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buf) {
            // Only the first ':' splits the username from the password, and later colons are
            // encoded into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           kUserinfo);
          }
          buf.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // "user@" with nothing after it has no host and is refused.
          if (at_sign_seen && buf.empty()) return url_error("empty host");
          // Read the text after the last "@" again, this time as the host.
          p -= static_cast<ptrdiff_t>(buf.size()) + 1;
          buf.clear();
          state = State::host;
        } else {
          buf += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buf.empty()) return url_error("empty host");
          // Non-special schemes take an opaque host.
          auto h = parse_host(buf, !special);
          if (!h) return std::move(h).error();
          url.host = std::move(*h);
          buf.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buf.empty()) return url_error("empty host");
          auto h = parse_host(buf, !special);
          if (!h) return std::move(h).error();
          url.host = std::move(*h);
          buf.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buf += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buf += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buf.empty()) {
            uint32_t v = 0;
            for (char d : buf) {
              // Checked after each digit so that v never overflows, and "65536" fails.
              v = v * 10 + static_cast<uint32_t>(d - '0');
              if (v > 65535) return url_error("invalid port number");
            }
            const auto port = static_cast<uint16_t>(v);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buf.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return url_error("invalid port number");
        }
        break;

      case State::file:
        set_scheme("file");
        // A file URL always has a host, empty unless set below.
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference starting with a drive letter replaces the base path instead of resolving
            // against it.
            if (!starts_with_drive_letter(rest(p))) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(rest(p)) && !base->path.empty() && is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buf)) {
            // "file://C:/x": the drive letter stays in the buffer as the
            // first path segment.
            state = State::path;
          } else if (buf.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto h = parse_host(buf, false);
            if (!h) return std::move(h).error();
            // "localhost" is written as an empty host.
            url.host = *h == "localhost" ? std::string() : std::move(*h);
            buf.clear();
            state = State::path_start;
          }
        } else {
          buf += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          // One leading slash or backslash is consumed here, and the path state collects segments
          // after it.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          // Non-special schemes treat a backslash as data, so only '/' is consumed.
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // ".." pops a segment. When no slash follows, an empty segment keeps the trailing slash:
          // ["a","b"] with a final ".." becomes ["a",""], "/a/".
          if (is_double_dot(buf)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buf)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file URL is turned from "C|" into "C:".
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buf)) buf[1] = ':';
            url.path.push_back(std::move(buf));
          }
          buf.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buf, static_cast<unsigned char>(c), kPath);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost to
          // trimming when the result is parsed again.
          const int next = at(p + 1);
          // Any other space is kept as is.
          url.path[0] += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path[0], static_cast<unsigned char>(c), kC0);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes also encode "'" in the query.
          append_encoded(*url.query, static_cast<unsigned char>(c), special ? kSpecialQuery : kQuery);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragment);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return url;
}

}  // namespace kc
