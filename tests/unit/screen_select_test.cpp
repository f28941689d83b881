/*
 * Tests how a user's target string picks a screen. `pick_device` tries an exact id in any case,
 * then an exact name, then a substring of a name, comparing under full lower-casing. When nothing
 * matches, its error lists every name it found, in list order. `cast_screen_at` turns an IPv4
 * literal, or a bracketed IPv6 literal, with an optional port into a cast screen named by the
 * input text; any other text yields nothing and is left to name-matching.
 */
#include <gtest/gtest.h>

#include <string>

#include "screen/select.hpp"

namespace kc {
namespace {

// Sets only id, name and kind; the other fields stay at their defaults, which these cases do not
// read.
Device dev(std::string id, std::string name, DeviceKind kind) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.kind = kind;
  return d;
}

TEST(PickDevice, IdThenNameThenSubstringUnderFullLowerCase) {
  const std::vector<Device> list = {
      dev("chromecast:192.168.1.30:8009", "Living Room TV", DeviceKind::Chromecast),
      dev("dlna:10.0.0.5:80", "TV", DeviceKind::Dlna),
      dev("airplay:10.0.0.9:7000", "\xC4\xB0stanbul", DeviceKind::Airplay),
  };
  struct Case {
    std::string to;
    std::string want_id;
  };
  // Each row pairs a target with the id that must win. The first row shows that an exact name
  // beats an earlier device whose name merely contains the target.
  const Case cases[] = {
      {"tv", "dlna:10.0.0.5:80"},                                        // exact name beats an earlier substring
      {"LIVING", "chromecast:192.168.1.30:8009"},                        // substring
      {"CHROMECAST:192.168.1.30:8009", "chromecast:192.168.1.30:8009"},  // id in any case
      {"", "chromecast:192.168.1.30:8009"},                              // every name contains ""
      {"i\xCC\x87stanbul", "airplay:10.0.0.9:7000"},                     // full mapping of İ
  };
  for (const auto& c : cases) {
    auto got = pick_device(list, c.to);
    ASSERT_TRUE(got.ok()) << c.to;
    EXPECT_EQ(got->id, c.want_id) << c.to;
  }
  // "Kitchen" matches no id, no name and no substring.
  auto none = pick_device(list, "Kitchen");
  ASSERT_FALSE(none.ok());
  // The names are joined with ", " in list order.
  EXPECT_EQ(none.error().message, "no device called \"Kitchen\" answered. Found: Living Room TV, TV, \xC4\xB0stanbul");
  // With no devices, the list after "Found: " is empty.
  EXPECT_EQ(pick_device({}, "x").error().message, "no device called \"x\" answered. Found: ");
}

// Without a port the device gets 8009. The name is always the raw input, and the host is stored
// without brackets. Both extremes, an all-zero address and port 65535, are accepted.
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

TEST(CastScreenAt, EverythingElseIsAName) {
  // Every one of these must yield nothing: short or long dotted forms, an octet above 255, leading
  // zeros or hex, an empty, zero, signed, too large or trailing-junk port, surrounding spaces,
  // IPv6 without brackets or with broken brackets, IPv4 inside brackets, empty brackets, and a
  // device id.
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
