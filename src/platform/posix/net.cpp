// The host's interfaces and the UDP socket settings Asio has no name for.
#include "platform/net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace kc {

namespace {

// An integer socket option for socket::set_option.
class IntSocketOption {
 public:
  IntSocketOption(int level, int name, int value) : level_(level), name_(name), value_(value) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return level_;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return name_;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int level_;
  int name_;
  int value_;
};

}  // namespace

std::vector<Ipv4Interface> multicast_ipv4_interfaces() {
  std::vector<Ipv4Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  std::unordered_set<unsigned> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0 || !seen.insert(index).second) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    Ipv4Interface iface;
    iface.index = index;
    iface.address = boost::asio::ip::address_v4(ntohl(address.s_addr));
    iface.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    found.push_back(iface);
  }
  freeifaddrs(list);
  return found;
}

bool port_in_use(const boost::system::error_code& ec) { return ec == asio::error::address_in_use; }

boost::system::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  acceptor.open(protocol, ec);  // Asio opens sockets close-on-exec
  // A port whose last connections linger in TIME_WAIT is free to take again.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  return ec;
}

boost::system::error_code open_udp_v4(boost::asio::ip::udp::socket& sock) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  sock.assign(boost::asio::ip::udp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

void share_udp_port(boost::asio::ip::udp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(IntSocketOption(SOL_SOCKET, SO_REUSEPORT, 1), ignored);
}

void hear_own_groups_only(boost::asio::ip::udp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(IntSocketOption(IPPROTO_IP, IP_MULTICAST_ALL, 0), ignored);
}

namespace {

// Hands up to `max` bytes of `file` from `offset` to a non-blocking socket:
// what its send buffer takes.
FileChunkSent send_file_chunk(asio::ip::tcp::socket& socket, const ReadOnlyFile& file, uint64_t offset, size_t max) {
  auto at = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(socket.native_handle(), file.native_handle(), &at, max);
    if (n >= 0) return {static_cast<size_t>(n), SendFileError::None};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, SendFileError::SocketFull};
    if (errno == EINVAL || errno == ENOSYS) return {0, SendFileError::Unsupported};
    return {0, SendFileError::Failed};
  }
}

}  // namespace

Task<FileChunkSent> send_file_range(asio::ip::tcp::socket& socket, const ReadOnlyFile& file, uint64_t offset,
                                    uint64_t length) {
  // sendfile copies nothing into this process, so a large call only saves
  // system calls; the socket's send buffer takes what it takes.
  constexpr uint64_t CHUNK = 2 * 1024 * 1024;
  // A fast reader must not keep its thread from the other connections: after
  // this much in a row the sender lets the others run.
  constexpr uint64_t BYTES_BEFORE_YIELD = 8 * 1024 * 1024;
  socket.native_non_blocking(true);
  FileChunkSent total;
  uint64_t in_a_row = 0;
  while (total.bytes < length) {
    const auto want = static_cast<size_t>(std::min(length - total.bytes, CHUNK));
    const FileChunkSent sent = send_file_chunk(socket, file, offset + total.bytes, want);
    total.bytes += sent.bytes;
    if (sent.error == SendFileError::None) {
      if (sent.bytes == 0) break;  // the file ends here
      in_a_row += sent.bytes;
      if (in_a_row >= BYTES_BEFORE_YIELD) {
        in_a_row = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (sent.error == SendFileError::SocketFull) {
      in_a_row = 0;
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, as_result);
      if (ec) co_return FileChunkSent{total.bytes, SendFileError::Failed};
      continue;
    }
    // Unsupported counts only before the first byte: the caller then sends the
    // whole range its own way.
    if (sent.error == SendFileError::Unsupported && total.bytes == 0)
      co_return FileChunkSent{0, SendFileError::Unsupported};
    co_return FileChunkSent{total.bytes, SendFileError::Failed};
  }
  co_return total;
}

void end_socket_io(asio::ip::tcp::socket::native_handle_type socket) {
  // Wakes the reactor's waits on it (a hang-up) and makes every later call
  // fail; fails only on a socket already gone, which needs nothing more.
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace kc
