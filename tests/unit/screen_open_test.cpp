// Opening screens: what each kind does on the network before it is asked
// anything, and which refusals come typed rather than worded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discover/description.hpp"
#include "screen/screen.hpp"

namespace kc {
namespace {

using tcp = asio::ip::tcp;

// Runs `open_screen` alone on its own io_context until it finishes. Any exception thrown inside
// leaves `ctx.run()`.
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
  // `ctx` is declared first, so it is built before the acceptor and destroyed after it. Port 0 on
  // loopback gets a free port from the system.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Checks whether a connection is waiting in the backlog. A non-blocking accept returns at once:
  // no error means a connection was waiting, and an error means nobody connected. A connection
  // found this way is taken out of the backlog.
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

// Opening a renderer must not connect anywhere. An AirPlay screen is refused with a typed kind and
// no wording, also without connecting.
TEST(OpenScreen, DlnaAndAirplayOpenWithoutTheNetwork) {
  Listener renderer;
  auto dlna = open(screen_at(DeviceKind::Dlna, renderer.port()));
  ASSERT_TRUE(dlna);
  // This check runs after `open` has returned, so any connection `open_screen` had made would
  // already be waiting in the backlog.
  EXPECT_FALSE(renderer.was_reached());

  Listener apple_tv;
  auto airplay = open(screen_at(DeviceKind::Airplay, apple_tv.port()));
  ASSERT_FALSE(airplay);
  EXPECT_EQ(airplay.error().kind, ScreenErrorKind::Airplay);
  EXPECT_EQ(airplay.error().error.message, "");  // each caller words it
  EXPECT_FALSE(apple_tv.was_reached());
}

// Ports here are never contacted, since `check_drivable` only inspects the device. The kind in the
// drivable rows is left empty because the loop skips it.
TEST(OpenScreen, OneRuleSaysWhatCanBeDriven) {
  Device no_control = screen_at(DeviceKind::Dlna, 1);
  no_control.name = "Hall TV";
  // Removing the control URL is the only difference from the drivable renderer row.
  no_control.control_url.reset();
  const struct {
    const char* what;
    Device device;
    bool drivable;
    ScreenErrorKind kind;
    const char* message;
  } cases[] = {
      {"cast", screen_at(DeviceKind::Chromecast, 1), true, {}, ""},
      {"renderer", screen_at(DeviceKind::Dlna, 1), true, {}, ""},
      {"renderer without AVTransport", no_control, false, ScreenErrorKind::Failed,
       "Hall TV has no AVTransport control URL"},
      {"airplay", screen_at(DeviceKind::Airplay, 1), false, ScreenErrorKind::Airplay, ""},
  };
  for (const auto& c : cases) {
    const auto rule = check_drivable(c.device);
    ASSERT_EQ(rule.ok(), c.drivable) << c.what;
    // A kind and a message exist only for refusals.
    if (c.drivable) continue;
    EXPECT_EQ(rule.error().kind, c.kind) << c.what;
    EXPECT_EQ(rule.error().error.message, c.message) << c.what;
  }
}

TEST(OpenScreen, ARendererWithoutAvtransportIsRefusedWithoutTheNetwork) {
  Listener renderer;
  Device d = screen_at(DeviceKind::Dlna, renderer.port());
  d.control_url.reset();
  auto opened = open(d);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ScreenErrorKind::Failed);
  EXPECT_EQ(opened.error().error.message, "Den has no AVTransport control URL");
  // The refusal comes from the missing control URL alone, before any network use.
  EXPECT_FALSE(renderer.was_reached());
}

// The device list's "can_cast" and the rule agree for what discovery finds.
TEST(OpenScreen, DescriptionsListAsDrivableExactlyWhatTheRuleDrives) {
  // A minimal description with an AVTransport service and a control URL; `without` has no service
  // list at all.
  const std::string with =
      "<root><device><friendlyName>A</friendlyName><serviceList><service><serviceType>"
      "urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/ctl</controlURL>"
      "</service></serviceList></device></root>";
  const std::string without = "<root><device><friendlyName>B</friendlyName></device></root>";
  for (const auto& text : {with, without}) {
    auto d = parse_device_description(text, "http://198.51.100.2:1/d.xml");
    ASSERT_TRUE(d);
    // The flag set by parsing must equal the rule's verdict, so the device listing and
    // `open_screen` cannot disagree about a screen.
    EXPECT_EQ(d->can_cast, check_drivable(*d).ok()) << d->name;
  }
}

TEST(OpenScreen, CastConnectsWhenOpened) {
  uint16_t closed_port = 0;
  {
    // The listener closes at the end of this scope, freeing its port, so a later connection to
    // that port is refused.
    Listener gone;
    closed_port = gone.port();
  }
  // Unlike the other kinds, a cast screen connects while opening. Opening one at the closed port
  // therefore fails.
  auto refused = open(screen_at(DeviceKind::Chromecast, closed_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ScreenErrorKind::Failed);
  // The message is the connection error's own text, not a worded refusal.
  EXPECT_EQ(refused.error().error.message, "Connection refused");
}

}  // namespace
}  // namespace kc
