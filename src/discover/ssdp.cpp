#include "discover/ssdp.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <unordered_set>

#include "discover/description.hpp"
#include "discover/ssdp_group.hpp"
#include "http/client.hpp"
#include "platform/net.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr size_t RECEIVE_BUFFER = 4096;
// A socket that fails this many receives in a row is broken for good; stop
// instead of spinning until the deadline.
constexpr int MAX_RECEIVE_ERRORS_IN_A_ROW = 64;
// Descriptions read at once. A renderer that never answers holds its place
// until the reads end, so there is room for this many of them; each read
// holds at most one body, which bounds the memory.
constexpr size_t DESCRIPTION_READS_AT_ONCE = 32;

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// The interfaces the search leaves through: every one that carries multicast
// but loopback. The route to the group names only one of them, and the
// screens may sit behind another (a VPN or a container bridge holding that
// route). None at all (nothing listed): the route decides, as with one.
std::vector<std::optional<asio::ip::address_v4>> outbound_interfaces() {
  std::vector<std::optional<asio::ip::address_v4>> out;
  for (const auto& iface : multicast_ipv4_interfaces())
    if (!iface.loopback) out.emplace_back(iface.address);
  if (out.empty()) out.emplace_back();
  return out;
}

// The search, twice out of each interface, all from the one socket that hears
// the answers. An interface that cannot send leaves the others; the search
// fails only when none could, with the first failure.
Task<Status> send_search(udp::socket& sock) {
  const std::string request = ssdp_request();
  const udp::endpoint group = ssdp_group();
  std::optional<boost::system::error_code> first_error;
  bool sent = false;
  for (const auto& iface : outbound_interfaces()) {
    boost::system::error_code ec;
    if (iface) sock.set_option(asio::ip::multicast::outbound_interface(*iface), ec);
    for (int i = 0; i < 2 && !ec; ++i) {
      auto [send_ec, n] = co_await sock.async_send_to(asio::buffer(request), group, as_result);
      (void)n;
      ec = send_ec;
      if (!ec) sent = true;
    }
    if (ec && !first_error) first_error = ec;
  }
  if (!sent) co_return system_error(*first_error);
  co_return Ok{};
}

// The description reads of one search, shared by the readers on its strand.
struct DescriptionReads {
  const std::vector<std::string>& locations;
  std::vector<size_t> order;  // indexes into locations
  Clock::time_point end;      // every read is over by then, whatever the renderer does
  size_t next = 0;            // into order
  std::vector<std::optional<Device>> found = std::vector<std::optional<Device>>(locations.size());
};

// One reader: takes the next location until none is left or the time is up.
Task<void> read_descriptions(DescriptionReads& reads) {
  while (reads.next < reads.order.size()) {
    const size_t i = reads.order[reads.next++];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reads.end - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return;
    HttpClientSettings settings;
    settings.timeout = left;
    // A client of its own: a client keeps one connection.
    const HttpClient client(std::move(settings));
    auto device = co_await device_from_description(client, reads.locations[i]);
    if (device) reads.found[i] = std::move(*device);
  }
}

// Reads every location, DESCRIPTION_READS_AT_ONCE at a time, all within
// DESCRIPTION_FETCH_TIMEOUT_SECS from now; the records in the order of
// `locations`, those that could not be read left out.
Task<std::vector<Device>> read_all(std::vector<std::string> locations) {
  DescriptionReads reads{.locations = locations,
                         .order = ssdp_read_order(locations),
                         .end = deadline_after(DESCRIPTION_FETCH_TIMEOUT_SECS)};
  auto ex = co_await asio::this_coro::executor;
  using Reader = decltype(asio::co_spawn(ex, read_descriptions(reads), asio::deferred));
  std::vector<Reader> readers;
  for (size_t i = 0; i < std::min(DESCRIPTION_READS_AT_ONCE, locations.size()); ++i)
    readers.push_back(asio::co_spawn(ex, read_descriptions(reads), asio::deferred));
  if (!readers.empty()) {
    // A reader that throws (out of memory) only loses its current read.
    co_await asio::experimental::make_parallel_group(std::move(readers))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::vector<Device> devices;
  for (auto& d : reads.found)
    if (d) devices.push_back(std::move(*d));
  co_return devices;
}

Task<Result<std::vector<Device>>> search(uint64_t secs, AnswerObserver on_answer) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  udp::socket sock(ex);
  if (sock.open(udp::v4(), ec); ec) co_return system_error(ec);
  if (sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) co_return system_error(ec);
  if (auto sent = co_await send_search(sock); !sent) co_return sent.error();
  const Clock::time_point deadline = deadline_after(secs);

  // Distinct locations in arrival order, no more than a search reads.
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  std::vector<char> buffer(RECEIVE_BUFFER, 0);
  asio::steady_timer timer(ex);
  int errors_in_a_row = 0;
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint from;
    auto outcome =
        co_await (sock.async_receive_from(asio::buffer(buffer), from, as_result) || timer.async_wait(as_result));
    if (outcome.index() == 1) break;  // the window is over
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) {
      // One bad datagram (oversize, a stray ICMP error) must not end the
      // window: skip it and keep listening.
      if (++errors_in_a_row >= MAX_RECEIVE_ERRORS_IN_A_ROW) break;
      continue;
    }
    errors_in_a_row = 0;
    if (locations.size() == MAX_DESCRIPTION_LOCATIONS) continue;
    auto location = ssdp_location(utf8_lossy(std::string_view(buffer.data(), n)));
    if (location && seen.insert(*location).second) {
      if (on_answer) on_answer(*location);
      locations.push_back(std::move(*location));
    }
  }
  co_return co_await read_all(locations);
}

}  // namespace

Task<Result<std::vector<Device>>> ssdp_search(uint64_t secs, AnswerObserver on_answer) {
  // On a strand: the receive and the timer race each other, the description
  // readers share their list, and no two of them may run on two runtime
  // threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, search(secs, std::move(on_answer)), asio::use_awaitable);
}

}  // namespace kc
