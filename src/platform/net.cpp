#include "platform/net.hpp"

namespace kc {

namespace {

using udp = asio::ip::udp;

// The local end of a UDP socket connected to `to`: connecting a UDP socket
// sends nothing, it only picks the route.
Result<asio::ip::address> route_source(const udp::endpoint& to) {
  boost::system::error_code ec;
  udp::socket sock(io());
  sock.open(udp::v4(), ec);
  if (!ec) sock.connect(to, ec);
  if (ec) return Error(ec.message());
  const auto local = sock.local_endpoint(ec);
  if (ec) return Error(ec.message());
  return local.address();
}

Result<std::string> local_end_toward(const asio::ip::address_v4& address, uint16_t port) {
  auto local = route_source(udp::endpoint(address, port));
  if (!local) return std::move(local).error();
  // A screen at one of our own addresses runs on this machine: the route is
  // the loopback one and says nothing about the network.
  if (*local == asio::ip::address(address)) return Error("the screen is on this machine");
  return local->to_string();
}

}  // namespace

Status listen_tcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec = open_listener(acceptor, at.protocol());
  if (ec) return Error(ec.message());
  boost::system::error_code ignored;
  acceptor.bind(at, ec);
  if (ec) {
    acceptor.close(ignored);
    // Windows words this one its own way, or says "access denied".
    return Error(port_in_use(ec) ? "Address already in use" : ec.message());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ignored);
    return Error(ec.message());
  }
  return Ok{};
}

Result<std::string> local_address_for_route(const udp::endpoint& to) {
  auto local = route_source(to);
  if (!local) return std::move(local).error();
  return local->to_string();
}

Task<Result<std::string>> local_address_toward(ScreenEndpoint screen) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(screen.host, ec);
  if (!ec) {
    // IPv4 only, like every address found here.
    if (!literal.is_v4()) co_return Error(screen.host + " is not an IPv4 address");
    co_return local_end_toward(literal.to_v4(), screen.port);
  }
  udp::resolver resolver(io());
  auto [rec, results] = co_await resolver.async_resolve(udp::v4(), screen.host, std::to_string(screen.port), as_result);
  if (rec) co_return Error(rec.message());
  Result<std::string> last = Error(screen.host + " has no IPv4 address");
  for (const auto& entry : results) {
    last = local_end_toward(entry.endpoint().address().to_v4(), screen.port);
    if (last) break;
  }
  co_return last;
}

}  // namespace kc
