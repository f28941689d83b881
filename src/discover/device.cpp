#include "discover/device.hpp"

namespace kc {

OrderedJson device_to_console_json(const Device& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["kind"] = d.kind;
  j["host"] = d.host;
  j["port"] = d.port;
  j["model"] = d.model;
  if (d.control_url) j["control_url"] = *d.control_url;
  j["can_cast"] = d.can_cast;
  return j;
}

Json device_to_json(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["kind"] = d.kind;
  j["host"] = d.host;
  j["port"] = d.port;
  j["model"] = d.model;
  if (d.control_url) j["control_url"] = *d.control_url;
  j["can_cast"] = d.can_cast;
  return j;
}

}  // namespace kc
