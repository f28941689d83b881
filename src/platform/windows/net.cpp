// The host's interfaces and the UDP socket settings Asio has no name for.
#include "platform/net.hpp"

#include <winsock2.h>
// After winsock2.h, in this order.
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <memory>

namespace kc {

std::vector<Ipv4Interface> multicast_ipv4_interfaces() {
  std::vector<Ipv4Interface> found;
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes it and the one that reads it.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<char[]>(size);
    status =
        GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (status != NO_ERROR) return found;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || (a->Flags & IP_ADAPTER_NO_MULTICAST) || a->IfIndex == 0) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const in_addr address = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr;
      Ipv4Interface iface;
      iface.index = a->IfIndex;
      iface.address = boost::asio::ip::address_v4(ntohl(address.s_addr));
      iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      found.push_back(iface);
      break;  // the first one, as on Linux
    }
  }
  return found;
}

boost::system::error_code open_udp_v4(boost::asio::ip::udp::socket& sock) {
  boost::system::error_code ec;
  sock.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return ec;
  // Sockets are inheritable by default on Windows.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(sock.native_handle())), HANDLE_FLAG_INHERIT,
                            0)) {
    ec.assign(static_cast<int>(GetLastError()), boost::system::system_category());
    boost::system::error_code ignored;
    sock.close(ignored);
  }
  return ec;
}

// SO_REUSEADDR, which every caller sets, already lets sockets share the port.
void share_udp_port(boost::asio::ip::udp::socket&) {}

// A Windows socket hears only the groups it joined.
void hear_own_groups_only(boost::asio::ip::udp::socket&) {}

}  // namespace kc
