#include "bridge/endpoints.hpp"
#include "discover/discover.hpp"
#include "resolve/resolve.hpp"
#include "screen/screen.hpp"

namespace kc {

Backend network_backend() {
  Backend b;
  b.discover = [](uint64_t secs) { return discover(secs); };
  b.resolve = [](std::string link) { return resolve_link(std::move(link)); };
  b.open_screen = [](Device device) -> Task<Result<std::unique_ptr<Screen>, ScreenError>> {
    co_return co_await kc::open_screen(device);
  };
  return b;
}

}  // namespace kc
