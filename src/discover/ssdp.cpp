#include "discover/ssdp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <unordered_set>

#include "discover/description.hpp"
#include "platform/http_client.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"

namespace kc {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr size_t RECEIVE_BUFFER = 4096;
// A socket that fails this many receives in a row is broken for good; stop
// instead of spinning until the deadline.
constexpr int MAX_RECEIVE_ERRORS_IN_A_ROW = 64;

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

Task<Result<std::vector<Device>>> search(uint64_t secs, AnswerObserver on_answer) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  udp::socket sock(ex);
  if (sock.open(udp::v4(), ec); ec) co_return system_error(ec);
  if (sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) co_return system_error(ec);

  const std::string request = ssdp_request();
  const udp::endpoint group = ssdp_group();
  for (int i = 0; i < 2; ++i) {
    auto [send_ec, sent] =
        co_await sock.async_send_to(asio::buffer(request), group, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_ec) co_return system_error(send_ec);
  }
  const Clock::time_point deadline = deadline_after(secs);

  // Distinct locations in arrival order.
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  std::vector<char> buffer(RECEIVE_BUFFER, 0);
  asio::steady_timer timer(ex);
  int errors_in_a_row = 0;
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint from;
    auto outcome = co_await (sock.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) break;  // the window is over
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) {
      // One bad datagram (oversize, a stray ICMP error) must not end the
      // window: skip it and keep listening.
      if (++errors_in_a_row >= MAX_RECEIVE_ERRORS_IN_A_ROW) break;
      continue;
    }
    errors_in_a_row = 0;
    auto location = ssdp_location(utf8_lossy(std::string_view(buffer.data(), n)));
    if (location && seen.insert(*location).second) {
      if (on_answer) on_answer(*location);
      locations.push_back(std::move(*location));
    }
  }

  HttpClientSettings settings;
  settings.timeout = std::chrono::seconds(DESCRIPTION_FETCH_TIMEOUT_SECS);
  const HttpClient client(std::move(settings));
  std::vector<Device> devices;
  for (const auto& location : locations) {
    auto device = co_await device_from_description(client, location);
    if (device) devices.push_back(std::move(*device));
  }
  co_return devices;
}

}  // namespace

Task<Result<std::vector<Device>>> ssdp_search(uint64_t secs, AnswerObserver on_answer) {
  // On a strand: the receive and the timer race each other, and their
  // completions must not run on two runtime threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named: the observer must be no temporary of the co_await (GCC 12).
  auto task = search(secs, std::move(on_answer));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace kc
