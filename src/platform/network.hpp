#pragma once
// The host's network interfaces, and what a UDP socket needs from the system
// beyond the options Asio names itself.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <vector>

namespace kc {

struct Ipv4Interface {
  unsigned index = 0;
  boost::asio::ip::address_v4 address;  // the first one the system lists
  bool loopback = false;
};

// IPv4 interfaces that are up and carry multicast, one entry per interface,
// in the system's order. Empty when the system cannot list them.
std::vector<Ipv4Interface> multicast_ipv4_interfaces();

// Opens `sock` as an IPv4 UDP socket that child processes do not inherit.
boost::system::error_code open_udp_v4(boost::asio::ip::udp::socket& sock);

// An integer socket option for socket::set_option.
class IntSocketOption {
 public:
  IntSocketOption(int level, int name, int value) : level_(level), name_(name), value_(value) {}
  template <class Protocol>
  int level(const Protocol&) const { return level_; }
  template <class Protocol>
  int name(const Protocol&) const { return name_; }
  template <class Protocol>
  const void* data(const Protocol&) const { return &value_; }
  template <class Protocol>
  std::size_t size(const Protocol&) const { return sizeof value_; }

 private:
  int level_;
  int name_;
  int value_;
};

// Lets other sockets that ask for it bind the same address and port; unlike
// reuse_address it also covers those that set only this one.
IntSocketOption reuse_port(bool on);
// Off: a socket hears only the multicast groups it joined itself, not every
// group that some other socket on the host joined.
IntSocketOption multicast_all(bool on);

}  // namespace kc
