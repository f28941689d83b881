#pragma once
// The SSDP multicast group, where media renderers hear searches; the network
// that carries traffic there is the one the screens are on.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kc {

inline constexpr std::string_view SSDP_GROUP_ADDRESS = "239.255.255.250";
inline constexpr uint16_t SSDP_GROUP_PORT = 1900;

boost::asio::ip::udp::endpoint ssdp_group();

// The IPv4 address of the interface that carries traffic to the SSDP group.
Result<std::string> local_lan_address();

}  // namespace kc
