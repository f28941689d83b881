/*
 * Tests cast_screen_at, which turns a --to value into a Chromecast Device only when it is an IPv4
 * address or a bracketed IPv6 address, each with an optional port. For anything else it returns
 * nothing, so the value is treated as a name.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/playback.hpp"

namespace kc {
namespace {

// Without a port the Cast default 8009 is used, and the name keeps the text exactly as typed.
TEST(CastScreenAt, AddressLiteralsNameACastScreen) {
  const struct {
    const char* to;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"192.168.1.30", "192.168.1.30", 8009},      {"192.168.1.30:8010", "192.168.1.30", 8010},
      {"0.0.0.0:65535", "0.0.0.0", 65535},         {"[fe80::1]", "fe80::1", 8009},
      {"[2001:db8::7]:9000", "2001:db8::7", 9000}, {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1", 1},
  };
  for (const auto& c : cases) {
    const auto d = cast_screen_at(c.to);
    ASSERT_TRUE(d) << c.to;
    EXPECT_EQ(d->kind, DeviceKind::Chromecast);
    EXPECT_EQ(d->name, c.to);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_TRUE(d->can_cast);
  }
}

// Ports must be plain digits from 1 to 65535, and IPv4 parts must be plain decimal without leading
// zeros. Brackets must hold an IPv6 address.
TEST(CastScreenAt, EverythingElseIsAName) {
  const char* cases[] = {
      "",
      "TV",
      "living room",
      "tv.local",
      "tv.local:8009",
      "192.168.1",
      "192.168.1.300",
      "192.168.01.30",
      "0x7f.0.0.1",
      "1.2.3.4.5",
      "192.168.1.30:",
      "192.168.1.30:0",
      "192.168.1.30:65536",
      "192.168.1.30:+80",
      "192.168.1.30:80x",
      " 192.168.1.30",
      "192.168.1.30 ",
      "fe80::1",
      "[fe80::1",
      "[fe80::1]8009",
      "[fe80::1]:",
      "[192.168.1.30]",
      "[]",
      "chromecast:192.168.1.30:8009",
  };
  for (const char* to : cases) EXPECT_FALSE(cast_screen_at(to)) << to;
}

}  // namespace
}  // namespace kc
