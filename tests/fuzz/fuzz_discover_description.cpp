// Device descriptions come from any host that answers an SSDP search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discover/description.hpp"
#include "text/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: the address it was fetched from; the rest: the document.
  const size_t nl = in.find('\n');
  const std::string_view address = nl == std::string_view::npos ? std::string_view("http://10.0.0.5:49152/d.xml")
                                                                : in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto device = kc::parse_device_description(text, address);
  if (device.ok()) {
    // The record's invariants hold whatever the document says.
    if (device->can_cast != device->control_url.has_value()) std::abort();
    if (device->kind != kc::DeviceKind::Dlna) std::abort();
    if (!device->id.starts_with("dlna:")) std::abort();
  }
  for (std::string_view tag : {"friendlyName", "URLBase", "controlURL"}) (void)kc::xml_tag_text(text, tag);
  (void)kc::xml_unescape(text);
  return 0;
}
