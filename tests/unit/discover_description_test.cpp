/*
 * Tests the UPnP description helpers. resolve_control_url joins a controlURL to a base, and
 * base_of_address cuts an address down to scheme, host and port. parse_device_description reads a
 * description document fetched from an address into a device record. The id and host always come
 * from the fetch address. Control addresses are resolved against the document's URLBase when it
 * has one, and otherwise against the fetch address's base; the test checks that the
 * ConnectionManager address is kept in the record but left out of both JSON forms.
 */
#include <gtest/gtest.h>

#include "discover/description.hpp"

TEST(ControlUrl, ResolvesAgainstTheBase) {
  struct Case {
    const char *base, *control, *want;
  };
  // A base ending in "/" keeps its last path segment and one without drops it; an absolute control
  // URL replaces the base; duplicate slashes at the join collapse to one; an empty base gives
  // "/ctl".
  const Case cases[] = {
      {"http://192.168.1.20:49152", "/upnp/control/AVTransport1",
       "http://192.168.1.20:49152/upnp/control/AVTransport1"},
      {"http://192.168.1.20:49152", "upnp/control/AVTransport1", "http://192.168.1.20:49152/upnp/control/AVTransport1"},
      {"http://192.168.1.20/dev/", "ctl", "http://192.168.1.20/dev/ctl"},
      {"http://192.168.1.20/dev", "ctl", "http://192.168.1.20/ctl"},
      {"whatever", "http://10.0.0.1/x", "http://10.0.0.1/x"},
      {"", "ctl", "/ctl"},
      {"not a url//", "//ctl", "not a url/ctl"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kc::resolve_control_url(c.base, c.control), c.want) << c.base << " + " << c.control;
  // The path is dropped; text that is not a URL gives "".
  EXPECT_EQ(kc::base_of_address("http://192.168.1.20:49152/description.xml"), "http://192.168.1.20:49152");
  EXPECT_EQ(kc::base_of_address("nonsense"), "");
}

TEST(DeviceDescription, FieldsFromTheDocument) {
  // Two AVTransport services list "/a" and then "/ctl"; the test expects the second, resolved
  // against URLBase, whose trailing slash must not double.
  const std::string desc =
      "<root><URLBase>http://10.0.0.5:8080/</URLBase><device>"
      "<friendlyName>Tom &amp; Jerry&apos;s</friendlyName><manufacturer>Acme</manufacturer>"
      "<modelName>X1</modelName><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/a</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/ctl</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>/rc</controlURL></service>"
      "</serviceList></device></root>";
  auto d = kc::parse_device_description(desc, "http://10.0.0.5:49152/dd.xml");
  ASSERT_TRUE(d.ok()) << d.error().message;
  // The port is 49152 from the fetch address, not 8080 from URLBase.
  EXPECT_EQ(d->id, "dlna:10.0.0.5:49152");
  // The &amp; and &apos; entities are decoded.
  EXPECT_EQ(d->name, "Tom & Jerry's");
  // The model is the manufacturer and modelName joined by a space.
  EXPECT_EQ(d->model, "Acme X1");
  EXPECT_EQ(d->control_url, "http://10.0.0.5:8080/ctl");
  EXPECT_TRUE(d->can_cast);
}

// The ConnectionManager's address is kept for asking what the renderer
// plays; it is never shown, so the record's JSON forms stay as they were.
TEST(DeviceDescription, ConnectionManagerAddressIsKeptButNotWritten) {
  const std::string desc =
      "<root><device><friendlyName>TV</friendlyName><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
      "<controlURL>cm/ctl</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/av</controlURL></service>"
      "</serviceList></device></root>";
  auto d = kc::parse_device_description(desc, "http://10.0.0.5:49152/dd.xml");
  ASSERT_TRUE(d.ok()) << d.error().message;
  // Without a URLBase, "cm/ctl" is resolved against the fetch address's base, not the document's
  // path.
  EXPECT_EQ(d->connection_manager_url, "http://10.0.0.5:49152/cm/ctl");
  EXPECT_EQ(d->control_url, "http://10.0.0.5:49152/av");
  EXPECT_EQ(kc::to_pretty(kc::device_to_console_json(*d)).find("cm/ctl"), std::string::npos);
  EXPECT_EQ(kc::to_compact(kc::device_to_json(*d)).find("cm/ctl"), std::string::npos);

  // A document with no ConnectionManager service leaves the address unset.
  auto without = kc::parse_device_description("<friendlyName>TV</friendlyName>", "http://10.0.0.5/dd.xml");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->connection_manager_url, std::nullopt);
}

TEST(DeviceDescription, DefaultsAndAddresses) {
  struct Case {
    const char *text, *address, *id, *host, *name, *model;
    std::optional<std::string> control;
  };
  // An HTML error page still parses into a record. The name defaults to "TV" when friendlyName is
  // absent or never closed, but an empty friendlyName stays empty. Ports default to 80 for http
  // and 443 for https, the host is lowercased, IPv6 brackets are kept, and a bare "AVTransport"
  // serviceType still counts.
  const Case cases[] = {
      {"<html>404 Not Found</html>", "http://10.0.0.5/dd.xml", "dlna:10.0.0.5:80", "10.0.0.5", "TV", "", std::nullopt},
      {"<friendlyName></friendlyName><modelName>X1</modelName>", "http://[fe80::1]:1400/x", "dlna:[fe80::1]:1400",
       "[fe80::1]", "", "X1", std::nullopt},
      {"<friendlyName>never closed", "https://TV.Local/d", "dlna:tv.local:443", "tv.local", "TV", "", std::nullopt},
      {"<service><serviceType>AVTransport</serviceType><controlURL>ctl/av</controlURL></service>",
       "http://10.0.0.5:49152/desc/dd.xml", "dlna:10.0.0.5:49152", "10.0.0.5", "TV", "",
       "http://10.0.0.5:49152/ctl/av"},
  };
  for (const auto& c : cases) {
    auto d = kc::parse_device_description(c.text, c.address);
    ASSERT_TRUE(d.ok()) << c.address;
    EXPECT_EQ(d->id, c.id);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->control_url, c.control);
    EXPECT_EQ(d->can_cast, c.control.has_value());
  }
  // Only an address that cannot be read makes the parse fail.
  EXPECT_FALSE(kc::parse_device_description("", "not a url").ok());
}
