// Runs one half of discovery (unmerged) or the whole run and prints the
// records, one compact JSON object per line:  discover_driver mdns|ssdp|all SECS
#include <cstdio>
#include <string_view>

#include "discover/discover.hpp"
#include "discover/mdns.hpp"
#include "discover/ssdp.hpp"
#include "text/text.hpp"

namespace {

int print(const kc::Result<std::vector<kc::Device>>& found) {
  if (!found) {
    std::printf("error: %s\n", found.error().message.c_str());
    return 1;
  }
  for (const auto& d : *found) std::printf("%s\n", kc::to_compact(kc::device_to_json(d)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto secs = argc == 3 ? kc::parse_whole_u64(argv[2]) : std::nullopt;
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (!secs || (mode != "mdns" && mode != "ssdp" && mode != "all")) {
    std::fprintf(stderr, "usage: discover_driver mdns|ssdp|all SECS\n");
    return 2;
  }
  if (mode == "mdns") return print(kc::mdns_browse(*secs));
  const uint64_t s = *secs;
  if (mode == "ssdp") return kc::run_main([s]() -> kc::Task<int> { co_return print(co_await kc::ssdp_search(s)); });
  return kc::run_main(
      [s]() -> kc::Task<int> { co_return print(kc::Result<std::vector<kc::Device>>(co_await kc::discover(s))); });
}
