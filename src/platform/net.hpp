#pragma once
// The network as this program uses it: which local address a peer reaches
// us at, files sent to a socket without copying, a connection's operations
// ended from another thread, the host's interfaces, and the UDP socket settings Asio has no name for (the last two
// in platform/posix and platform/windows).
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Where the screen listens (its host may be a name).
struct ScreenEndpoint {
  std::string host;
  uint16_t port = 0;
};

// The local address of the route to `to`: the local end of a UDP socket
// connected there (a UDP connect sends nothing).
Result<std::string> local_address_for_route(const asio::ip::udp::endpoint& to);

// The local IPv4 address of the route to the screen: the local end of a UDP
// socket connected to it (a UDP connect sends nothing). Fails when the host
// does not resolve to an IPv4 address, no route leads there, or the address
// is one of this machine's own.
Task<Result<std::string>> local_address_toward(ScreenEndpoint screen);

// Why sending part of a file stopped short of moving any byte.
enum class SendFileError {
  None,         // none: zero bytes then mean the file ends at the offset
  SocketFull,   // the send buffer is full; wait until the socket is writable
  Unsupported,  // this file cannot be sent this way; read and write it instead
  Failed,       // the connection or the file failed
};

struct FileChunkSent {
  size_t bytes = 0;
  SendFileError error = SendFileError::None;
};

// Sends `length` bytes of `file` from `offset` without copying them through
// this process, waiting while the socket is full: sendfile on Linux,
// TransmitFile on the socket's completion port on Windows. Fewer bytes with
// SendFileError::None: the file ended. Unsupported comes only before the
// first byte: send the range by reading and writing instead. Honours Asio's
// per-operation cancellation.
Task<FileChunkSent> send_file_range(asio::ip::tcp::socket& socket, const ReadOnlyFile& file, uint64_t offset,
                                    uint64_t length);

// Ends every operation pending on the connected socket with this descriptor
// and fails every later one: both directions shut down (and, on Windows, its
// pending I/O cancelled). Safe from any thread while other threads use the
// socket's Asio object, as long as the descriptor stays open meanwhile.
void end_socket_io(asio::ip::tcp::socket::native_handle_type socket);

// Opens `acceptor`, binds it to `at` (port 0: any free one) and listens. The
// port is this program's alone: on Windows, where SO_REUSEADDR would let a
// listener take a port another program listens on, it is held exclusively
// instead. A port in use fails with "Address already in use" on every system.
// Child processes do not inherit the socket.
Status listen_tcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

struct Ipv4Interface {
  unsigned index = 0;
  boost::asio::ip::address_v4 address;  // the first one the system lists
  bool loopback = false;
};

// IPv4 interfaces that are up and carry multicast, one entry per interface,
// in the system's order. Empty when the system cannot list them.
std::vector<Ipv4Interface> multicast_ipv4_interfaces();

// Opens `acceptor` for listen_tcp, set to take its port as that says.
boost::system::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol);

// Whether a failed bind of a listener means another socket holds the port.
bool port_in_use(const boost::system::error_code& ec);

// Opens `sock` as an IPv4 UDP socket that child processes do not inherit.
boost::system::error_code open_udp_v4(boost::asio::ip::udp::socket& sock);

// Best effort, before binding: other sockets that ask for it may bind the
// same UDP port, also those that ask only this way (SO_REUSEPORT). On
// Windows, reuse_address alone already does this.
void share_udp_port(boost::asio::ip::udp::socket& sock);

// Best effort: the socket hears only the multicast groups it joined itself,
// not every group that some other socket on the host joined. Windows sockets
// do so already.
void hear_own_groups_only(boost::asio::ip::udp::socket& sock);

}  // namespace kc
