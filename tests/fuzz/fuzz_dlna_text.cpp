// The renderer's clock texts and the XML escaping: no overflow or other
// undefined behaviour, and escaping leaves no raw markup characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dlna/dlna.hpp"
#include "text/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kc::parse_clock_time(text);

  const std::string escaped = kc::xml_escape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();

  if (size >= 8) {
    uint64_t secs = 0;
    for (int i = 0; i < 8; ++i) secs = (secs << 8) | data[i];
    if (kc::parse_clock_time(kc::format_clock_time(secs)) != secs) std::abort();
  }
  const std::string s(text);
  (void)kc::didl_lite_metadata({.url = s, .mime = s, .title = s});
  return 0;
}
