#include "platform/tcp_connect.hpp"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kc {

namespace {

using tcp = asio::ip::tcp;

// One connect run: resolving and trying each address, watched by a timer that
// both sides share on one strand. The run may outlive a timed-out wait (a hung
// name lookup), so it owns its state jointly with the waiter.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool finished = false;
  bool abandoned = false;
  std::optional<TcpConnectError> error;
};

Task<void> run_attempt(std::shared_ptr<Attempt> st, std::string host, uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, port);
  } else {
    auto [rec, results] = co_await st->resolver.async_resolve(host, std::to_string(port), as_result);
    if (st->abandoned) co_return;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
      st->error = TcpConnectError{TcpConnectError::Kind::NoAddress, rec ? rec.message() : std::string()};
  }
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    st->socket.close(ignored);
    auto [cec] = co_await st->socket.async_connect(ep, as_result);
    if (st->abandoned) co_return;
    if (!cec) {
      st->error.reset();
      break;
    }
    st->error = TcpConnectError{TcpConnectError::Kind::Failed, cec.message()};
  }
  st->finished = true;
  st->timer.cancel();
}

}  // namespace

Task<Result<tcp::socket, TcpConnectError>> connect_tcp(std::string host, uint16_t port,
                                                       std::optional<Clock::time_point> deadline) {
  const auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Attempt>(ex);
  st->timer.expires_at(deadline.value_or(Clock::time_point::max()));
  asio::co_spawn(ex, run_attempt(st, std::move(host), port), asio::detached);
  // Ends when the run cancels it, at the deadline, or when the caller's own
  // wait is cancelled: all but the first give the attempt up.
  if (!st->finished) co_await st->timer.async_wait(as_result);
  if (!st->finished) {
    st->abandoned = true;
    boost::system::error_code ignored;
    st->resolver.cancel();
    st->socket.close(ignored);
    co_return TcpConnectError{TcpConnectError::Kind::TimedOut, {}};
  }
  if (st->error) co_return std::move(*st->error);
  co_return std::move(st->socket);
}

}  // namespace kc
