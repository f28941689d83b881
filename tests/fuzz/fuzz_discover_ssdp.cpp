// The LOCATION rule on arbitrary answers: decoded like a received datagram,
// the value found must be trimmed and must come from within the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discover/ssdp.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = kc::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto location = kc::ssdp_location(text);
  if (!location) return 0;
  if (kc::trim_unicode(*location) != *location) std::abort();
  if (text.find(*location) == std::string::npos) std::abort();
  if (location->find('\n') != std::string::npos) std::abort();
  return 0;
}
