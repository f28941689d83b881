/*
 * Tests for the SSDP helpers. They cover the fixed M-SEARCH text, reading the Location header out
 * of a reply, and the order in which reply locations are fetched so that one server's many
 * addresses do not hold up the others.
 */
#include <gtest/gtest.h>

#include "discover/ssdp.hpp"

namespace kc {
namespace {

TEST(SsdpRequest, IsTheMediaRendererSearch) {
  const std::string r = ssdp_request();
  EXPECT_EQ(r.size(), 129u);
  EXPECT_EQ(r,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
}

TEST(SsdpLocation, FindsTheFirstLocationLine) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> want;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nST: urn:x\r\n";
  // Header names match regardless of case and must be exactly "Location" once trimmed, Unicode
  // spaces included. The first matching line wins even if its value is empty. The value is trimmed
  // but keeps its case, its colons and any other bytes. Lines may end in CRLF, a bare LF, or
  // nothing at all.
  const std::vector<Case> cases = {
      {"usual spelling", head + "Location: http://a/d.xml\r\n\r\n", "http://a/d.xml"},
      {"upper case", head + "LOCATION: http://a/d.xml\r\n", "http://a/d.xml"},
      {"lower case, no space", head + "location:http://a/d.xml\r\n", "http://a/d.xml"},
      {"mixed case", "lOcAtIoN: x\r\n", "x"},
      {"spaces around name and value", head + "  Location \t:   http://a/d.xml  \r\n", "http://a/d.xml"},
      {"colons inside the value stay", "LOCATION: http://10.0.0.5:49152/d.xml\r\n", "http://10.0.0.5:49152/d.xml"},
      {"a longer header name is not it", head + "Location-Extra: http://b/\r\n", std::nullopt},
      {"longer name before the real one", "Location-Extra: http://b/\r\nLOCATION: http://a/\r\n", "http://a/"},
      {"only the first of two", "LOCATION: http://first/\r\nLOCATION: http://second/\r\n", "http://first/"},
      {"empty value counts", "LOCATION:\r\nLOCATION: http://x/\r\n", ""},
      {"bare LF line ends", "HTTP/1.1 200 OK\nLocation: http://a/\n", "http://a/"},
      {"last line without a line end", "HTTP/1.1 200 OK\r\nLocation: http://a/", "http://a/"},
      {"no location header", head + "\r\n", std::nullopt},
      {"name without a colon", "Location http://a/\r\n", std::nullopt},
      {"empty datagram", "", std::nullopt},
      {"case of the value is kept", "LOCATION: HTTP://A/D.XML\r\n", "HTTP://A/D.XML"},
      {"unicode white space trimmed", "\xE2\x80\x83Location\xC2\xA0: http://a/\xE2\x80\x83\r\n", "http://a/"},
      {"replacement characters stay in the value", "LOCATION: http://a/\xEF\xBF\xBD\r\n", "http://a/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssdp_location(c.text), c.want) << c.what;
  }
}

TEST(SsdpReadOrder, EachServersFirstAddressComesFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> locations;
    std::vector<size_t> want;
  };
  // Locations are grouped by server, meaning host and port, with port 80 equal to no port. Each
  // round takes every server's next location in first-arrival order. For example, bad, bad, bad,
  // good, other:81 gives 0, 3 and 4 in the first round, then 1 and 2. Entries that do not parse
  // form one group together.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"distinct servers keep arrival order", {"http://a/d", "http://b/d", "http://c/d"}, {0, 1, 2}},
      {"one server's many addresses wait for the others",
       {"http://bad/1", "http://bad/2", "http://bad/3", "http://good/d", "http://other:81/d"},
       {0, 3, 4, 1, 2}},
      {"second rounds keep arrival order too",
       {"http://a/1", "http://b/1", "http://a/2", "http://b/2", "http://a/3"},
       {0, 1, 2, 3, 4}},
      {"another port is another server", {"http://h:1/a", "http://h:1/b", "http://h:2/a"}, {0, 2, 1}},
      {"the default port written out is the same server", {"http://h:80/a", "http://h/b", "http://k/"}, {0, 2, 1}},
      {"addresses that do not parse go together", {"nonsense", "also nonsense", "http://h/"}, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssdp_read_order(c.locations), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kc
