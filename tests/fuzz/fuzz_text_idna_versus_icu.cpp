// Domain names, lower-casing and trimming of arbitrary bytes: our answers must
// be ICU's (tests/unit/icu_reference.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../unit/icu_reference.hpp"
#include "text/idna.hpp"
#include "text/text.hpp"

namespace {

void differ(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s differs from ICU for %zu bytes:", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The URL parser hands over valid UTF-8 only.
  const std::string name = kc::utf8_lossy(bytes);
  if (kc::idna_to_ascii(name) != kc::test::icu::to_ascii(name)) differ("idna_to_ascii", name);
  if (kc::unicode_lower(bytes) != kc::test::icu::lower(bytes)) differ("unicode_lower", bytes);
  if (kc::trim_unicode(bytes) != kc::test::icu::trim(bytes)) differ("trim_unicode", bytes);
  return 0;
}
