/*
 * Builds the SSDP group endpoint and asks which local address the route to that group uses.
 */
#include "discover/ssdp_group.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "platform/net.hpp"

namespace kc {

boost::asio::ip::udp::endpoint ssdp_group() {
  return {boost::asio::ip::make_address_v4(SSDP_GROUP_ADDRESS), SSDP_GROUP_PORT};
}

Result<std::string> local_lan_address() { return local_address_for_route(ssdp_group()); }

}  // namespace kc
