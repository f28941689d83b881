// The host's interfaces, the UDP socket settings Asio has no name for, and
// files sent with TransmitFile.
#include "platform/net.hpp"

#include <winsock2.h>
// After winsock2.h, in this order.
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// After winsock2.h: TransmitFile.
#include <mswsock.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <memory>

namespace kc {

namespace {

// One TransmitFile call as an Asio operation: it completes on the socket's
// completion port with the bytes sent. A terminal cancellation cancels every
// operation on the socket, which is then no use to anyone anyway.
template <class Token>
auto async_transmit_file(asio::ip::tcp::socket& socket, HANDLE file, uint64_t offset, DWORD length, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
      [&socket, file, offset, length](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const auto native = static_cast<SOCKET>(socket.native_handle());
        asio::windows::overlapped_ptr op(socket.get_executor(), std::move(handler));
        OVERLAPPED* overlapped = op.get();
        overlapped->Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        overlapped->OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (slot.is_connected()) {
          slot.assign([native](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) CancelIoEx(reinterpret_cast<HANDLE>(native), nullptr);
          });
        }
        if (!TransmitFile(native, file, length, 0, overlapped, nullptr, 0)) {
          const int error = WSAGetLastError();
          if (error != ERROR_IO_PENDING && error != WSA_IO_PENDING) {
            op.complete(boost::system::error_code(error, asio::error::get_system_category()), 0);
            return;
          }
        }
        op.release();  // the completion port reports it, also when it finished at once
      },
      token);
}

}  // namespace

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

// A port another socket holds exclusively, as this program's listeners do,
// is refused as access denied.
bool port_in_use(const boost::system::error_code& ec) {
  return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

boost::system::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  acceptor.open(protocol, ec);
  if (ec) return ec;
  const auto native = static_cast<SOCKET>(acceptor.native_handle());
  // Sockets are inheritable by default on Windows. A port that lingers in
  // TIME_WAIT can be bound again there without SO_REUSEADDR.
  const BOOL exclusive = TRUE;
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0))
    ec.assign(static_cast<int>(GetLastError()), boost::system::system_category());
  else if (setsockopt(native, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                      sizeof exclusive) != 0)
    ec.assign(WSAGetLastError(), boost::system::system_category());
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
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

Task<FileChunkSent> send_file_range(asio::ip::tcp::socket& socket, const ReadOnlyFile& file, uint64_t offset,
                                    uint64_t length) {
  // TransmitFile takes at most 2^31 - 2 bytes a call.
  constexpr uint64_t CHUNK = 1u << 30;
  const auto handle = reinterpret_cast<HANDLE>(file.native_handle());
  FileChunkSent total;
  while (total.bytes < length) {
    const auto want = static_cast<DWORD>(std::min(length - total.bytes, CHUNK));
    auto [ec, n] = co_await async_transmit_file(socket, handle, offset + total.bytes, want, as_result);
    total.bytes += n;
    if (ec) {
      // Only a file TransmitFile cannot take, before any byte went out, is
      // sent another way.
      const bool unsupported = total.bytes == 0 && (ec.value() == ERROR_INVALID_PARAMETER ||
                                                    ec.value() == ERROR_NOT_SUPPORTED || ec.value() == WSAEOPNOTSUPP);
      co_return FileChunkSent{total.bytes, unsupported ? SendFileError::Unsupported : SendFileError::Failed};
    }
    if (n < want) break;  // the file ends here
  }
  co_return total;
}

// SO_REUSEADDR, which every caller sets, already lets sockets share the port.
void share_udp_port(boost::asio::ip::udp::socket&) {}

// A Windows socket hears only the groups it joined.
void hear_own_groups_only(boost::asio::ip::udp::socket&) {}

void end_socket_io(asio::ip::tcp::socket::native_handle_type socket) {
  // Shutting down fails later calls; operations already on the completion
  // port end only when cancelled. Both fail only on a socket already gone.
  const SOCKET s = socket;
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace kc
