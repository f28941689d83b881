#pragma once
// A server connection's socket with a time limit on its operations, for a
// connection that runs on no strand.
//
// The limit works as a Beast tcp_stream's: it is set for the operations from
// then on and ends one that is pending when it passes (an operation started
// after it has passed ends at once), with beast::error::timeout, as every
// later one does; with no operation pending, its passing ends nothing.
//
// Threads: the connection's one coroutine starts and awaits the operations
// (one at a time); the timer's handler runs on whichever runtime thread the
// timer fires, possibly while that coroutine runs on another. The two share
// only the fields under `mu_` (the timer object among them), and the handler
// stops an overdue operation through the kernel (`end_socket_io` on the
// descriptor), never through the Asio socket object the coroutine uses. A
// pending wait holds the object, so the descriptor stays open until it has
// run. The timer is armed lazily: a later limit leaves an earlier wait in
// place (its handler waits again), so most requests do not touch the timer.
//
// Why not a strand and tcp_stream: with a strand per connection the bridge
// answered /hello at 0.44-0.55 of nginx's rate on this project's 2-core test
// machine, about a quarter of the time in thread hand-offs; with this socket,
// 0.64-0.76 (bench/cli_versus_nginx.cpp).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/runtime.hpp"

namespace kc {

// What a read or a write on the socket ends with.
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// Made with std::make_shared: a pending wait shares it.
class TimedSocket : public std::enable_shared_from_this<TimedSocket> {
 public:
  explicit TimedSocket(asio::ip::tcp::socket socket);
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  // The socket, for the operations `timed` runs and for those that need no
  // limit (a file sent after the answer's head).
  asio::ip::tcp::socket& socket() { return socket_; }

  // The limit for the operations from now on.
  void expires_after(Clock::duration d);
  void expires_never();

  // Awaits `op`, an operation on socket(), under the limit.
  Task<IoResult> timed(Task<IoResult> op);

  // Lets go of the timer: a pending wait ends now instead of at its time, so
  // the socket closes once the connection's coroutine is done with it. Call
  // it when the connection ends.
  void finish();

 private:
  using Lock = std::lock_guard<std::mutex>;

  // Whether the operation may start (false: the limit has passed).
  bool begin();
  boost::system::error_code end(boost::system::error_code ec);
  void on_wait(uint64_t arming, const boost::system::error_code& ec);
  // With `mu_` held.
  void arm(Clock::time_point at);
  void expire();

  asio::ip::tcp::socket socket_;
  const asio::ip::tcp::socket::native_handle_type native_;

  std::mutex mu_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> limit_;
  std::optional<Clock::time_point> armed_;  // when the pending wait fires, if one is
  uint64_t arming_ = 0;                     // tells the pending wait from earlier ones
  bool pending_ = false;                    // an operation is under way
  bool expired_ = false;                    // the limit passed: the socket is shut down
  bool finished_ = false;
};

}  // namespace kc
