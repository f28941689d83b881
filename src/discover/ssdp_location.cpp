/*
 * Builds the M-SEARCH datagram that asks for media renderers, picks the location value out of one
 * answer's text, and orders a search's description addresses for reading. The order ranks each
 * address by how many of the same server came before it, so one server naming many addresses
 * cannot push the others back.
 */
#include "discover/ssdp.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "discover/description.hpp"
#include "discover/ssdp_group.hpp"
#include "text/text.hpp"

namespace kc {

std::string ssdp_request() {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  r += SSDP_GROUP_ADDRESS;
  r += ':';
  r += std::to_string(SSDP_GROUP_PORT);
  r += "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
  return r;
}

std::optional<std::string> ssdp_location(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(trim_unicode(line.substr(0, colon)), "location")) {
      return std::string(trim_unicode(line.substr(colon + 1)));
    }
    if (last) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<size_t> ssdp_read_order(const std::vector<std::string>& locations) {
  // How many addresses of the same server came before each one.
  std::vector<size_t> rank(locations.size());
  std::unordered_map<std::string, size_t> per_server;
  // For arrivals a, b, a2, where a and a2 share a server, the ranks come out 0, 0, 1.
  for (size_t i = 0; i < locations.size(); ++i) rank[i] = per_server[base_of_address(locations[i])]++;
  std::vector<size_t> order(locations.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The stable sort keeps arrival order within a rank, so a, b, a2 is read as a, b, a2, and a, a2,
  // b as a, b, a2.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
  return order;
}

}  // namespace kc
