#include "http/timed_socket.hpp"

#include <boost/beast/core/error.hpp>

#include "platform/net.hpp"

namespace kc {

TimedSocket::TimedSocket(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), native_(socket_.native_handle()), timer_(socket_.get_executor()) {}

void TimedSocket::expires_after(Clock::duration d) {
  Lock lock(mu_);
  limit_ = Clock::now() + d;
}

void TimedSocket::expires_never() {
  Lock lock(mu_);
  limit_.reset();
}

Task<IoResult> TimedSocket::timed(Task<IoResult> op) {
  if (!begin()) co_return IoResult{boost::beast::error::timeout, 0};
  auto [ec, n] = co_await std::move(op);
  co_return IoResult{end(ec), n};
}

void TimedSocket::finish() {
  Lock lock(mu_);
  finished_ = true;
  if (armed_) timer_.cancel();
}

bool TimedSocket::begin() {
  Lock lock(mu_);
  if (expired_) return false;
  if (limit_) {
    if (Clock::now() >= *limit_) {
      expire();
      return false;
    }
    // A wait that fires earlier stays: its handler waits again for the rest.
    if (!armed_ || *armed_ > *limit_) arm(*limit_);
  }
  pending_ = true;
  return true;
}

boost::system::error_code TimedSocket::end(boost::system::error_code ec) {
  Lock lock(mu_);
  pending_ = false;
  return expired_ ? boost::beast::error::timeout : ec;
}

void TimedSocket::on_wait(uint64_t arming, const boost::system::error_code& ec) {
  Lock lock(mu_);
  // A wait replaced by a later arm(), even one that fired as it was replaced.
  if (arming != arming_) return;
  armed_.reset();
  // Between operations the limit does not count: the next one arms again.
  if (ec || finished_ || expired_ || !pending_ || !limit_) return;
  if (Clock::now() >= *limit_) expire();
  else arm(*limit_);
}

void TimedSocket::arm(Clock::time_point at) {
  armed_ = at;
  const uint64_t arming = ++arming_;
  timer_.expires_at(at);  // ends an earlier wait, if any, with operation_aborted
  timer_.async_wait(
      [self = shared_from_this(), arming](const boost::system::error_code& ec) { self->on_wait(arming, ec); });
}

void TimedSocket::expire() {
  expired_ = true;
  end_socket_io(native_);
}

}  // namespace kc
