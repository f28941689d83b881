#pragma once
// One screen found on the network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.hpp"

namespace kc {

enum class DeviceKind { Chromecast, Dlna, Airplay };

// "chromecast", "dlna" or "airplay": the word for the kind wherever it is
// shown or written (listings, JSON, ids, messages).
std::string_view kind_text(DeviceKind kind);

// The key of a screen's record: kind + ":" + host + ":" + port, for example
// chromecast:192.168.1.30:8009. Whoever finds the screen builds it here.
std::string device_id(DeviceKind kind, std::string_view host, uint16_t port);

struct Device {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::Chromecast;
  std::string host;
  uint16_t port = 0;
  std::string model;
  std::optional<std::string> control_url;
  bool can_cast = false;
  // The ConnectionManager control address of a DLNA renderer; used, never
  // shown or written.
  std::optional<std::string> connection_manager_url = std::nullopt;

  bool operator==(const Device&) const = default;
};

// Console member order: id, name, kind, host, port, model, [control_url], can_cast.
OrderedJson device_to_console_json(const Device& d);
// Sorted-key object for the bridge.
Json device_to_json(const Device& d);

}  // namespace kc
