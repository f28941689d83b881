// Request-facing parsing of the file share: Range headers, HTTP dates, the
// route match, DLNA time seeks and a stream's start must never misbehave;
// ranges must stay inside the file, times must be ordered and not negative.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "serve/file_answers.hpp"
#include "serve/stream_answers.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t file_size = 0;
  for (int i = 0; i < 8; ++i) file_size = (file_size << 8) | data[i];
  file_size %= 1u << 20;
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  const kc::RangeRequest r = kc::parse_range(text, file_size);
  if (r.kind == kc::RangeKind::One) {
    if (r.range.first > r.range.last || r.range.last >= file_size) std::abort();
  }

  if (const auto t = kc::parse_http_date(text)) {
    if (kc::parse_http_date(kc::format_http_date(*t)) != t) std::abort();
  }

  const std::string route = "/0123456789abcdef/name.mp4";
  if (kc::route_matches(text, route) && text.find("name") == std::string_view::npos &&
      text.find('%') == std::string_view::npos) {
    std::abort();
  }
  if (const auto seek = kc::parse_time_seek(text)) {
    if (!(seek->start >= 0) || (seek->end && !(*seek->end >= seek->start))) std::abort();
    // What an answer writes reads back, for times a film can have.
    if (seek->start < 1e9) {
      const auto again = kc::parse_time_seek("npt=" + kc::seconds_text(seek->start) + "-");
      if (!again || std::fabs(again->start - seek->start) > 0.0006) std::abort();
    }
  }
  if (const auto start = kc::stream_start_of(text); start && !(*start >= 0)) std::abort();

  (void)kc::shared_name(text);
  (void)kc::content_type_for(text);
  return 0;
}
