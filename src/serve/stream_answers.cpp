/*
 * Decides the head of the answer for a converted stream. It parses DLNA "npt=" time seeks and the
 * address's start query, then stream_answer chooses where the body starts, whether it is chunked
 * and which headers go out. All times are seconds in the whole file, as doubles.
 */
#include "serve/stream_answers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "text/text.hpp"
#include "serve/stream_address.hpp"

namespace kc {

namespace {

// More integer digits than any film has seconds or hours: refused before
// they lose meaning in a double.
constexpr size_t MAX_DIGITS = 12;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "SS" or "SS.fff" of at most `width` integer digits (any when 0).
std::optional<double> seconds_field(std::string_view s, size_t width) {
  // With width 0, up to 12 integer digits are allowed; with width 2, exactly two, so "05.5" passes
  // and "5" fails. "30." and ".5" fail because each side of the point needs digits.
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  if (!all_digits(whole) || whole.size() > (width ? width : MAX_DIGITS) || (width && whole.size() != width))
    return std::nullopt;
  if (point != std::string_view::npos && !all_digits(s.substr(point + 1))) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One npt time: seconds, or hours, minutes and seconds.
std::optional<double> npt_time(std::string_view s) {
  // No colon means plain seconds, and a single colon is refused. "1:02:03.5" gives 3600 + 120 +
  // 3.5 = 3723.5, while a third colon fails in seconds_field.
  const size_t first = s.find(':');
  if (first == std::string_view::npos) return seconds_field(s, 0);
  const size_t second = s.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view hours = s.substr(0, first), minutes = s.substr(first + 1, second - first - 1);
  if (!all_digits(hours) || hours.size() > MAX_DIGITS || minutes.size() != 2 || !all_digits(minutes))
    return std::nullopt;
  const auto secs = seconds_field(s.substr(second + 1), 2);
  const int mins = (minutes[0] - '0') * 10 + (minutes[1] - '0');
  // Minutes over 59 or seconds of 60 or more are refused: "0:60:00" gives nothing.
  if (!secs || mins > 59 || *secs >= 60) return std::nullopt;
  double h = 0;
  // The hours were checked to be at most 12 digits, so this conversion cannot fail.
  std::from_chars(hours.data(), hours.data() + hours.size(), h);
  return h * 3600 + mins * 60 + *secs;
}

}  // namespace

std::optional<TimeSeek> parse_time_seek(std::string_view value) {
  value = trim_ascii(value);
  constexpr std::string_view NPT = "npt=";
  // The "npt=" prefix is matched without regard to case.
  if (value.size() < NPT.size() || !iequals_ascii(value.substr(0, NPT.size()), NPT)) return std::nullopt;
  value.remove_prefix(NPT.size());
  const size_t dash = value.find('-');
  // A dash is required: "npt=30-" is an open end, and "npt=30" is refused.
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = npt_time(trim_ascii(value.substr(0, dash)));
  if (!start) return std::nullopt;
  TimeSeek seek{*start, std::nullopt};
  const std::string_view end = trim_ascii(value.substr(dash + 1));
  if (!end.empty()) {
    seek.end = npt_time(end);
    // An end equal to the start is accepted; an end before it is refused.
    if (!seek.end || *seek.end < seek.start) return std::nullopt;
  }
  return seek;
}

// Only the first "start=" item counts and any fragment is cut off: "?a=1&start=12.5" gives 12.5. A
// malformed start gives nothing rather than 0.
std::optional<double> stream_start_of(std::string_view target) {
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return 0.0;
  std::string_view rest = target.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    // The whole "start=" is required, so "startx=5" is skipped.
    if (item.starts_with("start=")) return parse_start_seconds(item.substr(6));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return 0.0;
}

StreamAnswer stream_answer(const StreamRequest& request, const DlnaAsks& asks, const StreamFacts& stream) {
  StreamAnswer s;
  s.from = stream.start;
  // Times are the film's: a stream from a later start carries that time on
  // its clock, and the screen was told the whole film's length.
  const bool known = stream.media_duration > 0;

  std::optional<TimeSeek> seek;
  if (request.time_seek) {
    seek = parse_time_seek(*request.time_seek);
    // When the duration is unknown (0), any start is accepted. The 416 answer carries its status
    // alone, with no headers.
    if (!seek || (known && seek->start >= stream.media_duration)) {
      s.answer.status = 416;
      return s;
    }
    // The seek's time replaces the address's start, because both are times in the whole file.
    s.from = seek->start;
  }

  Answer& a = s.answer;
  a.head_only = request.method == "HEAD";
  // No Content-Length, because a stream converted on the fly has no known length.
  a.send_content_length = false;
  a.headers.emplace_back("Content-Type", std::string(stream.mime));
  a.headers.emplace_back("Accept-Ranges", "none");
  // HTTP/1.0 gets no chunks, so its body ends when the connection closes.
  s.chunked = request.version != 10;
  if (s.chunked) a.headers.emplace_back("Transfer-Encoding", "chunked");
  if (seek) {
    const std::string total = known ? seconds_text(stream.media_duration) : "*";
    a.headers.emplace_back("TimeSeekRange.dlna.org",
                           "npt=" + seconds_text(seek->start) + "-" + (known ? total : "") + "/" + total);
  }
  for (auto& h : dlna_media_headers(asks, stream.caption_url, STREAM_CONTENT_FEATURES))
    a.headers.push_back(std::move(h));
  // HEAD gets the same head but no stream after it.
  s.streams = !a.head_only;
  return s;
}

Answer stream_busy() {
  Answer a;
  a.status = 503;
  // Asks the client to retry after one second.
  a.headers.emplace_back("Retry-After", "1");
  return a;
}

}  // namespace kc
