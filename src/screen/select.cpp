#include "screen/select.hpp"

#include <boost/asio/ip/address.hpp>
#include <string_view>

#include "discover/description.hpp"
#include "http/client.hpp"
#include "text/text.hpp"

namespace kc {

// The three passes run over the whole list in turn, so a weaker match never beats a stronger one
// later in the list. With names "Living Room TV" and "TV", the text "tv" picks "TV". An empty text
// matches the first device whose name is not empty, through the substring pass.
Result<Device> pick_device(const std::vector<Device>& devices, const std::string& screen) {
  const std::string wanted = unicode_lower(screen);
  std::vector<std::string> ids, names;
  ids.reserve(devices.size());
  names.reserve(devices.size());
  for (const auto& d : devices) {
    ids.push_back(unicode_lower(d.id));
    names.push_back(unicode_lower(d.name));
  }
  for (size_t i = 0; i < devices.size(); ++i)
    if (ids[i] == wanted) return devices[i];
  for (size_t i = 0; i < devices.size(); ++i)
    if (names[i] == wanted) return devices[i];
  for (size_t i = 0; i < devices.size(); ++i)
    if (names[i].find(wanted) != std::string::npos) return devices[i];

  // The error lists the names as reported, not lower-cased, and an empty list leaves nothing after
  // "Found: ".
  std::string found;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) found += ", ";
    found += devices[i].name;
  }
  return Error("no device called \"" + screen + "\" answered. Found: " + found);
}

namespace {

// "a.b.c.d", each part 0 to 255 in decimal digits without a leading zero.
bool is_dotted_quad(std::string_view text) {
  // Parts 0 to 2 must end at a dot and part 3 must not, so "1.2.3" and "1.2.3.4.5" both fail. A
  // part over three digits is refused before its value is built.
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::optional<Device> cast_screen_at(const std::string& text) {
  const std::string_view all = text;
  std::string_view host = all;
  std::optional<std::string_view> port_text;
  boost::system::error_code ec;
  // "[::1]:8010" gives host "::1" and port 8010; anything after "]" other than ":" and a port is
  // refused.
  if (all.starts_with("[")) {
    const size_t close = all.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = all.substr(1, close - 1);
    const std::string_view rest = all.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::nullopt;
      port_text = rest.substr(1);
    }
    (void)asio::ip::make_address_v6(host, ec);
  } else {
    // The first colon splits host from port, so unbracketed IPv6 text fails the dotted-quad check.
    const size_t colon = all.find(':');
    if (colon != std::string_view::npos) {
      host = all.substr(0, colon);
      port_text = all.substr(colon + 1);
    }
    // Four decimal parts only, no shorthand forms and no leading zeros:
    // checked here, as Windows' address parser takes those forms too.
    if (!is_dotted_quad(host)) return std::nullopt;
    (void)asio::ip::make_address_v4(host, ec);
  }
  // Set by whichever address parser ran.
  if (ec) return std::nullopt;
  uint16_t port = CAST_DEFAULT_PORT;
  if (port_text) {
    const auto p = parse_digits_u64(*port_text);
    // Port 0 and anything above 65535 are refused before narrowing to 16 bits.
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    port = static_cast<uint16_t>(*p);
  }
  Device d;
  d.host = std::string(host);
  d.port = port;
  d.kind = DeviceKind::Chromecast;
  d.id = device_id(d.kind, d.host, port);
  d.name = text;
  d.can_cast = true;
  return d;
}

Task<Result<Device>> find_device(std::string screen, uint64_t secs, Discovery discover) {
  if (screen.starts_with("http://")) {
    HttpClient client;
    co_return co_await device_from_description(client, screen);
  }
  if (auto at = cast_screen_at(screen)) co_return std::move(*at);
  const std::vector<Device> devices = co_await discover(secs);
  co_return pick_device(devices, screen);
}

}  // namespace kc
