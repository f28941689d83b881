// Opening screens: what each kind does on the network before it is asked
// anything, and which refusals come typed rather than worded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "screen/screen.hpp"

namespace kc {
namespace {

using tcp = asio::ip::tcp;

Result<std::unique_ptr<Screen>, ScreenError> open(const Device& d) {
  asio::io_context ctx;
  Result<std::unique_ptr<Screen>, ScreenError> out;
  asio::co_spawn(ctx, open_screen(d), [&](std::exception_ptr e, Result<std::unique_ptr<Screen>, ScreenError> v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return out;
}

// A loopback port that is listened on but never accepted from: a connection
// to it waits in the backlog, where the test can see it.
struct Listener {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  uint16_t port() const { return acceptor.local_endpoint().port(); }
  bool was_reached() {
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    tcp::socket s = acceptor.accept(ec);
    return !ec;
  }
};

Device screen_at(DeviceKind kind, uint16_t port) {
  Device d;
  d.kind = kind;
  d.name = "Den";
  d.host = "127.0.0.1";
  d.port = port;
  d.id = std::string(kind_text(kind)) + ":127.0.0.1:" + std::to_string(port);
  if (kind == DeviceKind::Dlna) d.control_url = "http://127.0.0.1:" + std::to_string(port) + "/ctl";
  return d;
}

TEST(OpenScreen, DlnaAndAirplayOpenWithoutTheNetwork) {
  Listener renderer;
  auto dlna = open(screen_at(DeviceKind::Dlna, renderer.port()));
  ASSERT_TRUE(dlna);
  EXPECT_FALSE(renderer.was_reached());

  Listener apple_tv;
  auto airplay = open(screen_at(DeviceKind::Airplay, apple_tv.port()));
  ASSERT_FALSE(airplay);
  EXPECT_EQ(airplay.error().kind, ScreenErrorKind::Airplay);
  EXPECT_EQ(airplay.error().error.message, "");  // each caller words it
  EXPECT_FALSE(apple_tv.was_reached());
}

TEST(OpenScreen, CastConnectsWhenOpened) {
  uint16_t closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port();
  }
  auto refused = open(screen_at(DeviceKind::Chromecast, closed_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ScreenErrorKind::Failed);
  EXPECT_EQ(refused.error().error.message, "Connection refused");
}

}  // namespace
}  // namespace kc
