/*
 * Turns a screen's kind into its word, builds record ids from kind, host and port, and writes a
 * record as JSON in two forms from one template, so the console's ordered object and the bridge's
 * sorted one carry the same members.
 */
#include "discover/device.hpp"

namespace kc {

std::string_view kind_text(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Chromecast: return "chromecast";
    case DeviceKind::Dlna: return "dlna";
    case DeviceKind::Airplay: return "airplay";
  }
  // Reached only when kind holds a value that is none of the three enumerators.
  return "";
}

std::string device_id(DeviceKind kind, std::string_view host, uint16_t port) {
  std::string id(kind_text(kind));
  id += ':';
  id += host;
  id += ':';
  id += std::to_string(port);
  return id;
}

namespace {

// Members in the console's order; the sorted-key form sorts them itself.
template <class J>
J device_json(const Device& d) {
  J j = J::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["kind"] = kind_text(d.kind);
  j["host"] = d.host;
  j["port"] = d.port;
  j["model"] = d.model;
  if (d.control_url) j["control_url"] = *d.control_url;
  j["can_cast"] = d.can_cast;
  return j;
}

}  // namespace

OrderedJson device_to_console_json(const Device& d) { return device_json<OrderedJson>(d); }

Json device_to_json(const Device& d) { return device_json<Json>(d); }

}  // namespace kc
