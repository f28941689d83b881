#pragma once
// The four endpoints and the state they share: the devices of the last device
// list, and the network operations they call (real ones in the product, fakes
// in tests).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/body.hpp"
#include "bridge/replies.hpp"
#include "discover/device.hpp"
#include "base/error.hpp"
#include "text/json.hpp"
#include "platform/runtime.hpp"
#include "resolve/resolve.hpp"
#include "screen/actions.hpp"
#include "screen/screen.hpp"

namespace kc {

inline constexpr uint64_t BRIDGE_DISCOVERY_SECS = 3;
inline constexpr std::string_view NOT_IN_LIST_TEXT = "that screen is not in the list; find screens again";
inline constexpr std::string_view ONLY_WEB_LINKS_TEXT = "only web links can be sent from a page";

// The devices of the last device list by id. One lock, held only to copy in
// or out, never across a wait.
class DeviceList {
 public:
  // Clears and fills under one holding, so readers see the old or the new
  // list, never a mix; a repeated id replaces the earlier entry.
  void replace(const std::vector<Device>& devices);
  std::optional<Device> find(const std::string& id) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Device> devices_;
};

Result<Device> lookup_screen(const DeviceList& devices, const std::string& id);

struct BridgeState {
  DeviceList devices;       // those of the last device list
  ScreenNetwork backend;    // the network operations behind the endpoints
  bool serve_page = false;  // "--page": our page at "/" and its files
};

// Each runs for a request whose Origin is not refused (`ctx`).
Response handle_hello(const RequestContext& ctx);
Task<Response> handle_devices(RequestContext ctx, std::shared_ptr<BridgeState> state);
Task<Response> handle_play(RequestContext ctx, std::shared_ptr<BridgeState> state, Play body);
Task<Response> handle_control(RequestContext ctx, std::shared_ptr<BridgeState> state, Control body);

}  // namespace kc
