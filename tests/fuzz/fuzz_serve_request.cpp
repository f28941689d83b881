// Request-facing parsing of the file share: Range headers, HTTP dates and the
// route match must never misbehave, and ranges must stay inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serve/file_answers.hpp"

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
  (void)kc::shared_name(text);
  (void)kc::content_type_for(text);
  return 0;
}
