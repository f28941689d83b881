/*
 * Decides, without I/O, the head of an answer for a shared file and the byte range that follows
 * it. `answer_for` applies If-Unmodified-Since (412) and If-Modified-Since (304) first, then
 * If-Range decides whether the Range header counts, and `parse_range` picks 200, 206 or 416. Dates
 * are parsed and formatted through a day-count calendar conversion and compared as whole seconds
 * since 1970. Name and route helpers sit beside these.
 */
#include "serve/file_answers.hpp"

#include <array>
#include <cstdio>
#include <limits>

#include "text/mime.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace kc {

namespace {

// Strips only spaces and tabs, the optional whitespace around header items; any other whitespace
// stays and makes an item malformed.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One byte range of the header; nullopt when it is malformed. `satisfiable` tells
// whether it selects any byte of the file.
struct RangePart {
  ByteRange range;
  // Stays false, with the default range, for a well-formed part that selects nothing, such as "-0"
  // or a first byte at or past the end.
  bool satisfiable = false;
};

// For size 1000: "-300" gives 700-999, "-5000" gives 0-999, "500-" gives 500-999, "500-2000" is
// clamped to 500-999, "800-700" is malformed, and "1000-" is well-formed but unsatisfiable.
std::optional<RangePart> parse_range_part(std::string_view s, uint64_t size) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  RangePart part;
  if (a.empty()) {  // suffix: the last N bytes
    const auto n = parse_digits_u64(b);
    if (!n) return std::nullopt;
    // A zero-length suffix, or any suffix of an empty file, is well-formed but selects no byte.
    if (*n == 0 || size == 0) return part;
    part.range = {*n >= size ? 0 : size - *n, size - 1};
    part.satisfiable = true;
    return part;
  }
  const auto first = parse_digits_u64(a);
  if (!first) return std::nullopt;
  // For an empty file this is 0, but the check below then finds first >= size and returns it
  // unsatisfiable.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_digits_u64(b);
    // The order check uses the last byte as sent, before clamping to the file's end.
    if (!l || *l < *first) return std::nullopt;
    if (*l < last) last = *l;
  }
  if (*first >= size) return part;
  part.range = {*first, last};
  part.satisfiable = true;
  return part;
}

constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> WEEKDAYS_LONG = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the previous year, so each year starts in March and the leap day
  // falls at its end. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 from 1970-01-01 to 0000-03-01, the start of the March-based era that the steps
  // below count from.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Fixed-width decimal field; nullopt unless exactly `width` digits.
std::optional<unsigned> fixed(std::string_view s, size_t pos, size_t width) {
  // Checked before any indexing, so a field that runs past the text is nullopt rather than a read
  // out of range.
  if (pos + width > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

std::optional<unsigned> month_at(std::string_view s, size_t pos) {
  if (pos + 3 > s.size()) return std::nullopt;
  for (unsigned i = 0; i < MONTHS.size(); ++i) {
    if (s.substr(pos, 3) == MONTHS[i]) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS" at pos.
std::optional<int64_t> clock_at(std::string_view s, size_t pos) {
  const auto h = fixed(s, pos, 2), mi = fixed(s, pos + 3, 2), se = fixed(s, pos + 6, 2);
  // The separator reads are in range only because the three digit fields were checked first; the
  // second field ending at pos+5 proves s[pos+5] exists.
  if (!h || !mi || !se || s[pos + 2] != ':' || s[pos + 5] != ':') return std::nullopt;
  // A seconds value of 60 is allowed, for a leap second.
  if (*h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  return int64_t{*h} * 3600 + int64_t{*mi} * 60 + int64_t{*se};
}

std::optional<int64_t> make_time(int64_t year, unsigned month, unsigned day, int64_t clock) {
  // February is given 29 here; the leap test below rejects the 29th in other years.
  static constexpr unsigned MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` comes from `month_at`, so it is 1 to 12 and the index is in range.
  if (day < 1 || day > MONTH_DAYS[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + clock;
}

// Checks only that the text is a weekday name; it is never compared with the weekday of the date.
bool weekday_is(std::string_view text, bool long_form) {
  for (size_t i = 0; i < WEEKDAYS.size(); ++i) {
    if (text == (long_form ? WEEKDAYS_LONG[i] : WEEKDAYS[i])) return true;
  }
  return false;
}

// If-Range holds an entity tag or a date. The share sends no entity tag, so
// none can match; a date matches only the file's own Last-Modified.
bool if_range_matches(std::string_view validator, const FileFacts& file) {
  validator = trim_ows(validator);
  // A strong or weak entity tag ("W/...") never matches.
  if (validator.starts_with('"') || validator.starts_with("W/")) return false;
  const auto date = parse_http_date(validator);
  // Equality to the second: a file without a usable time never matches, so such a range request
  // gets the whole file.
  return date && file.modified && *date == *file.modified;
}

Answer empty_answer(unsigned status) {
  Answer a;
  a.status = status;
  return a;
}

}  // namespace

// For size 1000: "bytes=0-99" gives One 0-99, "bytes=0-99, 200-" gives Multiple, "items=0-5" gives
// Whole, and "bytes=x" gives Unsatisfiable.
RangeRequest parse_range(std::string_view value, uint64_t size) {
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos || !iequals_ascii(trim_ows(value.substr(0, eq)), "bytes")) {
    return {};
  }
  std::string_view rest = value.substr(eq + 1);
  size_t count = 0;
  RangePart one;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim_ows(rest.substr(0, comma));
    // Empty items, as in "0-9,,", are skipped and not counted.
    if (!item.empty()) {
      const auto part = parse_range_part(item, size);
      // One malformed item makes the whole header unsatisfiable, even among several good ones.
      if (!part) return {RangeKind::Unsatisfiable, {}};
      one = *part;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count == 0) return {RangeKind::Unsatisfiable, {}};
  if (count > 1) return {RangeKind::Multiple, {}};
  // A single part that is well-formed but selects nothing.
  if (!one.satisfiable) return {RangeKind::Unsatisfiable, {}};
  return {RangeKind::One, one.range};
}

std::optional<int64_t> parse_http_date(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT" && weekday_is(s.substr(0, 3), false)) {
    // The month is matched case-sensitively, as "Nov" and not "nov".
    const auto day = fixed(s, 5, 2), month = month_at(s, 8), year = fixed(s, 12, 4);
    const auto clock = clock_at(s, 17);
    if (!day || !month || !year || !clock) return std::nullopt;
    return make_time(*year, *month, *day, *clock);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const size_t comma = s.find(", "); comma < 10 && weekday_is(s.substr(0, comma), true)) {
    const std::string_view r = s.substr(comma + 2);
    // The rest must be exactly "06-Nov-94 08:49:37 GMT", 22 characters.
    if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") {
      return std::nullopt;
    }
    const auto day = fixed(r, 0, 2), month = month_at(r, 3), yy = fixed(r, 7, 2);
    const auto clock = clock_at(r, 10);
    if (!day || !month || !yy || !clock) return std::nullopt;
    // Two-digit years: 70 to 99 are the 1900s, the rest this century.
    return make_time(*yy >= 70 ? 1900 + *yy : 2000 + *yy, *month, *day, *clock);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
      weekday_is(s.substr(0, 3), false)) {
    const auto month = month_at(s, 4);
    // asctime pads a one-digit day with a space, as " 6", so the day is read from its last
    // position.
    std::optional<unsigned> day = s[8] == ' ' ? fixed(s, 9, 1) : fixed(s, 8, 2);
    const auto clock = clock_at(s, 11);
    const auto year = fixed(s, 20, 4);
    if (!day || !month || !year || !clock) return std::nullopt;
    return make_time(*year, *month, *day, *clock);
  }
  return std::nullopt;
}

std::string format_http_date(int64_t seconds) {
  // Rounds toward minus infinity so `clock` is always 0 to 86399: -1 gives day -1 and clock 86399,
  // that is 1969-12-31 23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t clock = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Day 0 gives index 4, "Thu"; for negative days the remainder is -6 to 0, and the added 7 keeps
  // the index from going negative.
  const int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", WEEKDAYS[wd], d, MONTHS[m - 1],
                static_cast<long long>(y), static_cast<long long>(clock / 3600),
                static_cast<long long>(clock % 3600 / 60), static_cast<long long>(clock % 60));
  return buf;
}

std::optional<int64_t> http_datable(int64_t seconds) {
  if (seconds < 0 || seconds >= 253402300800) return std::nullopt;  // 10000-01-01
  return seconds;
}

std::string_view content_type_for(std::string_view file_name) {
  const auto extension = file_extension(file_name);
  const auto type = extension ? mime_for_extension(*extension, MimeUse::Share) : std::nullopt;
  // A name without an extension, or with an unknown one, falls back to the generic type.
  return type.value_or("application/octet-stream");
}

std::string shared_name(std::string_view path) {
  // The last component that names something: trailing separators and "."
  // components do not count.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/./" becomes "/a/b/." then "/a/b", so the name is "b"; a path of "/" keeps its slash and
  // yields an empty name.
  while (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
    path.remove_suffix(2);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." is not resolved to a parent: such a name becomes "media".
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "media";
  std::string out(name);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

std::string route_for_url(std::string_view route) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(route.size());
  for (char ch : route) {
    const auto c = static_cast<unsigned char>(ch);
    // '#' (0x23) becomes "%23"; bytes of 0x80 and above pass unchanged, so UTF-8 names stay raw.
    if (c == '#' || c == '?' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool route_matches(std::string_view target, std::string_view route) {
  // Absolute form ("http://host/path"): keep the path.
  if (!target.starts_with("/")) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    const size_t path = target.find('/', scheme + 3);
    if (path == std::string_view::npos) return false;
    target.remove_prefix(path);
  }
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == route) return true;
  // Decoding is tried only when a '%' appears, so a plain path must match exactly.
  return path.find('%') != std::string_view::npos && percent_decode(path) == route;
}

Answer method_not_allowed() {
  Answer a = empty_answer(405);
  a.headers.emplace_back("Allow", "GET,HEAD");
  return a;
}

Answer not_found() { return empty_answer(404); }

Answer answer_for(const RequestFacts& request, const FileFacts& file, std::string_view content_type) {
  const bool head = request.method == "HEAD";

  // Preconditions first; a file without a usable time never passes
  // If-Unmodified-Since and is never "not modified".
  if (request.if_unmodified_since) {
    const auto since = parse_http_date(*request.if_unmodified_since);
    // An unparseable date is ignored; a valid one fails unless the file has a time no later than
    // it.
    if (since && !(file.modified && *since >= *file.modified)) return empty_answer(412);
  }
  if (request.if_modified_since) {
    const auto since = parse_http_date(*request.if_modified_since);
    // The 304 goes out without a Content-Length; an unparseable date, or a file without a time,
    // falls through to a full answer.
    if (since && file.modified && *since >= *file.modified) {
      Answer a = empty_answer(304);
      a.send_content_length = false;
      return a;
    }
  }

  Answer a;
  // HEAD gets the same status and headers as GET, with the body left out when sending.
  a.head_only = head;
  a.headers.emplace_back("Content-Type", std::string(content_type));
  a.headers.emplace_back("Accept-Ranges", "bytes");
  if (file.modified) a.headers.emplace_back("Last-Modified", format_http_date(*file.modified));

  // A range of a file that changed since the client saw it would splice old
  // and new bytes: then the whole file goes out instead.
  const bool range_stands = request.range && (!request.if_range || if_range_matches(*request.if_range, file));
  // Without a Range header, or when If-Range does not match, the kind stays Whole.
  const RangeRequest range = range_stands ? parse_range(*request.range, file.size) : RangeRequest{};
  const std::string size = std::to_string(file.size);
  switch (range.kind) {
    case RangeKind::Whole:
      a.status = 200;
      a.content_length = file.size;
      // An empty file has no part, so nothing follows the head.
      if (file.size > 0) a.part = ByteRange{0, file.size - 1};
      break;
    case RangeKind::One:
      a.status = 206;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                                  std::to_string(range.range.last) + "/" + size);
      // The range is inclusive: bytes 0-99 give a length of 100.
      a.content_length = range.range.last - range.range.first + 1;
      a.part = range.range;
      break;
    case RangeKind::Unsatisfiable:
      a.status = 416;
      a.headers.emplace_back("Content-Range", "bytes */" + size);
      break;
    case RangeKind::Multiple:
      a.status = 416;
      a.headers.emplace_back("Content-Range", "bytes */" + size);
      // The only case with a text body, so its length is the body's and no file part follows.
      a.body = "Cannot serve multipart range requests";
      a.content_length = a.body.size();
      break;
  }
  return a;
}

}  // namespace kc
