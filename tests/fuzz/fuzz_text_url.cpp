// Parses "base\ninput" (or a lone input) and checks that a parsed URL's
// serialisation parses back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/url.hpp"

namespace {

// Only idempotence is checked: the href must parse without a base and serialise to the identical
// text. It is not compared with the original input.
void check_round_trip(const kc::Url& url) {
  const std::string href = url.href();
  const auto again = kc::parse_url(href);
  if (!again.ok()) {
    std::fprintf(stderr, "href does not parse again: <%s>: %s\n", href.c_str(), again.error().message.c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "href changes when parsed again: <%s> -> <%s>\n", href.c_str(), again->href().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  // A lone line is parsed as an absolute URL.
  if (nl == std::string_view::npos) {
    if (const auto url = kc::parse_url(text); url.ok()) check_round_trip(*url);
    return 0;
  }
  const auto base = kc::parse_url(text.substr(0, nl));
  // Without a valid base the relative half cannot be tried, so the input is dropped.
  if (!base.ok()) return 0;
  check_round_trip(*base);
  // The resolved URL's href must also stand on its own, parsed again without the base.
  if (const auto url = kc::parse_url(text.substr(nl + 1), &base.value()); url.ok()) check_round_trip(*url);
  return 0;
}
