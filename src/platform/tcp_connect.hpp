#pragma once
// A TCP connection to a host name or address within a deadline: the Cast
// channel and the HTTP client open theirs here.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

struct TcpConnectError {
  enum class Kind {
    NoAddress,  // the host gave no address; `detail` is the resolver's reason, if any
    Failed,     // every address failed; `detail` is the last one's system error
    TimedOut,   // the deadline came first
  };
  Kind kind = Kind::Failed;
  std::string detail;
};

// Resolves `host` (an IP literal is used as it is; IPv6 without brackets) and
// tries each address in turn until one accepts. Must run on a strand. A hung
// name lookup does not hold the caller past `deadline`.
Task<Result<asio::ip::tcp::socket, TcpConnectError>> connect_tcp(std::string host, uint16_t port,
                                                                 std::optional<Clock::time_point> deadline);

}  // namespace kc
