#include "http/timed_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kc {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Ms = std::chrono::milliseconds;

// The server's end (timed) and the client's end of one loopback connection,
// on the runtime's threads; `server` and `client` run side by side.
void with_connection(std::function<Task<void>(std::shared_ptr<TimedSocket>&)> server,
                     std::function<Task<void>(tcp::socket&)> client) {
  run_main([&]() -> Task<int> {
    tcp::acceptor acceptor(io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket peer(io());
    co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto io_ = std::make_shared<TimedSocket>(co_await acceptor.async_accept(io(), asio::use_awaitable));
    using namespace asio::experimental::awaitable_operators;
    auto serving = server(io_);
    auto talking = client(peer);
    co_await (std::move(serving) && std::move(talking));
    if (io_) io_->finish();
    co_return 0;
  });
}

// One byte read through the limit, and how long it took.
struct Read {
  boost::system::error_code ec;
  Ms took;
};

Task<Read> read_byte(TimedSocket& io) {
  char byte = 0;
  const auto start = Clock::now();
  auto [ec, n] = co_await io.timed(io.socket().async_read_some(asio::buffer(&byte, 1), as_result));
  co_return Read{ec, std::chrono::duration_cast<Ms>(Clock::now() - start)};
}

Task<void> send_byte_after(tcp::socket& peer, Ms wait) {
  co_await sleep_for(wait);
  co_await asio::async_write(peer, asio::buffer("x", 1), as_result);
}

// What the peer reads until the server's end closes or shuts down, and when.
Task<Ms> wait_for_end(tcp::socket& peer) {
  const auto start = Clock::now();
  char scratch[64];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(scratch), as_result);
    if (ec) break;
  }
  co_return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

// A read that waits past its limit ends with timeout at the limit; the
// connection ends for the peer, and every later operation times out at once.
TEST(TimedSocket, PassingTheLimitEndsTheConnection) {
  Read late, after;
  Ms peer_saw_end{};
  with_connection(
      [&](std::shared_ptr<TimedSocket>& io) -> Task<void> {
        io->expires_after(200ms);
        late = co_await read_byte(*io);
        io->expires_after(10s);
        after = co_await read_byte(*io);
      },
      [&](tcp::socket& peer) -> Task<void> { peer_saw_end = co_await wait_for_end(peer); });
  EXPECT_EQ(late.ec, boost::beast::error::timeout);
  EXPECT_GE(late.took, 190ms);
  EXPECT_LT(late.took, 2s);
  EXPECT_EQ(after.ec, boost::beast::error::timeout);
  EXPECT_LT(after.took, 100ms);
  EXPECT_LT(peer_saw_end, 3s);
}

// The limit counts only while an operation is under way: a pause between
// operations longer than the limit ends nothing, and a new limit set after
// it holds. A limit moved later than a wait already armed, or earlier, is
// kept as set.
TEST(TimedSocket, TheLimitCountsDuringOperationsAsLastSet) {
  struct Step {
    Ms limit;        // set before the read
    Ms pause;        // before setting it, with no operation under way
    Ms byte_after;   // when the peer sends, counted from the step's read; 0: never
    bool timed_out;  // the read's outcome
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"pause longer than the limit", {{150ms, 0ms, 20ms, false}, {5s, 400ms, 20ms, false}}},
      {"limit moved later", {{150ms, 0ms, 20ms, false}, {700ms, 0ms, 400ms, false}, {1s, 0ms, 0ms, true}}},
      {"limit moved earlier", {{10s, 0ms, 20ms, false}, {200ms, 0ms, 0ms, true}}},
  };
  for (const Case& c : cases) {
    std::vector<Read> reads;
    with_connection(
        [&](std::shared_ptr<TimedSocket>& io) -> Task<void> {
          for (const Step& step : c.steps) {
            co_await sleep_for(step.pause);
            io->expires_after(step.limit);
            reads.push_back(co_await read_byte(*io));
            if (reads.back().ec) break;
          }
        },
        [&](tcp::socket& peer) -> Task<void> {
          // The peer follows the steps' clock: pauses, then the byte.
          for (const Step& step : c.steps) {
            co_await sleep_for(step.pause);
            if (step.byte_after == 0ms) co_return;
            co_await send_byte_after(peer, step.byte_after);
          }
        });
    ASSERT_EQ(reads.size(), c.steps.size()) << c.name;
    for (size_t i = 0; i < reads.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.timed_out) {
        EXPECT_EQ(reads[i].ec, boost::beast::error::timeout) << c.name << ", step " << i;
        EXPECT_GE(reads[i].took, step.limit - 10ms) << c.name << ", step " << i;
        EXPECT_LT(reads[i].took, step.limit + 2s) << c.name << ", step " << i;
      } else {
        EXPECT_FALSE(reads[i].ec) << c.name << ", step " << i << ": " << reads[i].ec.message();
      }
    }
  }
}

// No limit: a read waits as long as the peer takes.
TEST(TimedSocket, NoLimitWaits) {
  Read read;
  with_connection(
      [&](std::shared_ptr<TimedSocket>& io) -> Task<void> {
        io->expires_after(50ms);
        io->expires_never();
        read = co_await read_byte(*io);
      },
      [&](tcp::socket& peer) -> Task<void> { co_await send_byte_after(peer, 300ms); });
  EXPECT_FALSE(read.ec) << read.ec.message();
  EXPECT_GE(read.took, 250ms);
}

// When the connection is done with the socket, it closes at once, not when
// the wait armed for a far limit would have fired.
TEST(TimedSocket, FinishingClosesTheSocketAtOnce) {
  Ms peer_saw_end{};
  with_connection(
      [&](std::shared_ptr<TimedSocket>& io) -> Task<void> {
        io->expires_after(30s);
        co_await read_byte(*io);
        io->finish();
        io.reset();
      },
      [&](tcp::socket& peer) -> Task<void> {
        co_await send_byte_after(peer, 10ms);
        peer_saw_end = co_await wait_for_end(peer);
      });
  EXPECT_LT(peer_saw_end, 5s);
}

}  // namespace
}  // namespace kc
