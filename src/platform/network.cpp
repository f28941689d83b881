/*
 * Finds the host's IPv4 interfaces that are up and carry multicast, using getifaddrs, and opens
 * close-on-exec UDP sockets for Asio. reuse_port and multicast_all build integer socket options
 * for socket::set_option.
 */
#include "platform/network.hpp"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_set>

namespace kc {

std::vector<Ipv4Interface> multicast_ipv4_interfaces() {
  std::vector<Ipv4Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  std::unordered_set<unsigned> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    // An interface with several IPv4 addresses is listed once per address, so the set keeps only
    // its first; a name with no index (0) is left out.
    if (index == 0 || !seen.insert(index).second) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    Ipv4Interface iface;
    iface.index = index;
    // s_addr is in network byte order, while address_v4 takes a host-order integer, so ntohl turns
    // it round.
    iface.address = boost::asio::ip::address_v4(ntohl(address.s_addr));
    iface.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    found.push_back(iface);
  }
  freeifaddrs(list);
  return found;
}

boost::system::error_code open_udp_v4(boost::asio::ip::udp::socket& sock) {
  // SOCK_CLOEXEC is set as the socket is made, so a fork on another thread can never find it
  // inheritable.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  sock.assign(boost::asio::ip::udp::v4(), fd, ec);
  // A failed assign leaves fd unowned, so it is closed here rather than leaked.
  if (ec) ::close(fd);
  return ec;
}

// false gives 0, which turns the option off in set_option.
IntSocketOption reuse_port(bool on) { return {SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0}; }

IntSocketOption multicast_all(bool on) { return {IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0}; }

}  // namespace kc
