#pragma once
// One screen found on the network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace kc {

namespace DeviceKind {
inline constexpr const char* Chromecast = "chromecast";
inline constexpr const char* Dlna = "dlna";
inline constexpr const char* Airplay = "airplay";
}  // namespace DeviceKind

struct Device {
  std::string id;
  std::string name;
  std::string kind;  // one of DeviceKind
  std::string host;
  uint16_t port = 0;
  std::string model;
  std::optional<std::string> control_url;
  bool can_cast = false;

  bool operator==(const Device&) const = default;
};

// Console member order: id, name, kind, host, port, model, [control_url], can_cast.
OrderedJson device_to_console_json(const Device& d);
// Sorted-key object for the bridge.
Json device_to_json(const Device& d);

}  // namespace kc
