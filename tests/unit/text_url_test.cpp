/*
 * Tests parse_url and percent_decode. The conformance test runs each case of the web-platform URL
 * data, parsing the base first when the case has one, and compares every getter. The other tests
 * pin down resolution of device and page addresses, the getters, the error messages, the
 * replacement of invalid UTF-8 and percent decoding.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "text/json.hpp"
#include "text/url.hpp"

namespace kc {
namespace {

// Labels each case in failure traces; a base that is not a JSON string is shown as "null".
std::string describe(const std::string& input, const Json& base) {
  return "input <" + input + "> base <" + (base.is_string() ? base.get<std::string>() : std::string("null")) + ">";
}

TEST(UrlConformance, PassesTheWebPlatformTestData) {
  // KC_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
  // concatenation.
  const std::string path = KC_SOURCE_DIR "/tests/data/url/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "no URL test data at " << path;
  std::stringstream text;
  text << file.rdbuf();
  const Json cases = Json::parse(text.str());

  int checked = 0;
  for (const Json& tc : cases) {
    if (!tc.is_object()) continue;  // comments
    const std::string input = tc.at("input").get<std::string>();
    const Json& base_text = tc.at("base");
    SCOPED_TRACE(describe(input, base_text));
    ++checked;

    // Filled only when the case has a string base; otherwise nullptr is passed below, so the
    // untouched Result is never read.
    Result<Url> base;
    if (base_text.is_string()) {
      base = parse_url(base_text.get<std::string>());
      if (!base.ok()) {
        ADD_FAILURE() << "base does not parse: " << base.error().message;
        continue;
      }
    }
    const Result<Url> url = parse_url(input, base_text.is_string() ? &base.value() : nullptr);
    if (tc.value("failure", false)) {
      // gtest evaluates the streamed message only when the expectation fails, that is, when url
      // did parse, so href() is only called on a value.
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << url.error().message;
      continue;
    }
    // The data's "host" key holds host and port together, which is what host_port returns.
    // port_text is empty when no port is kept.
    EXPECT_EQ(url->href(), tc.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), tc.at("protocol").get<std::string>());
    EXPECT_EQ(url->username, tc.at("username").get<std::string>());
    EXPECT_EQ(url->password, tc.at("password").get<std::string>());
    EXPECT_EQ(url->host_port(), tc.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), tc.at("hostname").get<std::string>());
    EXPECT_EQ(url->port_text(), tc.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), tc.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), tc.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), tc.at("hash").get<std::string>());
  }
  // Stops a data file with no case objects from passing with nothing checked.
  EXPECT_GT(checked, 0);
}

// Addresses as renderers and web pages hand them to this program.
TEST(UrlParse, ResolvesAndNormalisesTheAddressesWeMeet) {
  struct Case {
    const char* base;
    const char* input;
    const char* href;
  };
  // A base ending in "dev" without a slash loses that segment, so "ctl" resolves to /ctl, and
  // "../.." above the root stops at "/". Default ports 80 and 443 are dropped, while "0443" on
  // http becomes 443. "%2e%2E" counts as "..", and in "0x7f.1" the last part fills the remaining
  // 24 bits, giving 127.0.0.1.
  const Case cases[] = {
      {"http://192.168.1.20:49152", "/upnp/control/AVTransport1",
       "http://192.168.1.20:49152/upnp/control/AVTransport1"},
      {"http://192.168.1.20:49152", "upnp/control/AVTransport1", "http://192.168.1.20:49152/upnp/control/AVTransport1"},
      {"http://192.168.1.20/dev/", "ctl", "http://192.168.1.20/dev/ctl"},
      {"http://192.168.1.20/dev", "ctl", "http://192.168.1.20/ctl"},
      {"http://10.0.0.5:8080/desc/dd.xml", "/ctl", "http://10.0.0.5:8080/ctl"},
      {"http://10.0.0.5:8080/a/b/dd.xml", "../x", "http://10.0.0.5:8080/a/x"},
      {"http://10.0.0.5:8080/", "../../x", "http://10.0.0.5:8080/x"},
      {"http://10.0.0.5/dev/", "http://other:9000/ctl", "http://other:9000/ctl"},
      {"https://site.example/watch/page.html", "//cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"https://site.example/watch/page.html?x=1", "?y=2", "https://site.example/watch/page.html?y=2"},
      {"", "http://10.0.0.5:80/", "http://10.0.0.5/"},
      {"", "https://10.0.0.5:443/a", "https://10.0.0.5/a"},
      {"", "http://10.0.0.5:0443/a", "http://10.0.0.5:443/a"},
      {"", "http://[fe80:0:0:0:0:0:0:1]:49152/desc.xml", "http://[fe80::1]:49152/desc.xml"},
      {"", "http://[::ffff:192.168.1.2]/", "http://[::ffff:c0a8:102]/"},
      {"", "HTTP://Media.Example.COM/My Video.mp4", "http://media.example.com/My%20Video.mp4"},
      {"", "https://example.com/vidéo/ä ö.mp4?q=ü ß#t=1 0",
       "https://example.com/vid%C3%A9o/%C3%A4%20%C3%B6.mp4?q=%C3%BC%20%C3%9F#t=1%200"},
      {"", "http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"", "  http://example.com/a\tb\n ", "http://example.com/ab"},
      {"", "http://example.com/a/./b/%2e%2E/c", "http://example.com/a/c"},
      {"", "http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"", "http://0x7f.1/", "http://127.0.0.1/"},
      {"", "file:///C:/Videos/../clip.mp4", "file:///C:/clip.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.input);
    Result<Url> base;
    // An empty base string means the input is parsed on its own.
    if (*c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base.ok()) << base.error().message;
    }
    const auto url = parse_url(c.input, *c.base ? &base.value() : nullptr);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
  }
}

// The host keeps the IPv6 brackets. Port 80 on http is dropped when parsing, leaving port empty
// and port_text "".
TEST(UrlParse, GettersSplitTheAddress) {
  const auto url = parse_url("http://user:pw@[::1]:8080/a/b?q=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->host_port(), "[::1]:8080");
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");

  const auto plain = parse_url("http://10.0.0.5:80/");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->port_text(), "");
}

// Each message begins with "invalid URL: ". An empty host is refused whether or not userinfo comes
// before it.
TEST(UrlParse, FailuresSayWhy) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"ctl", "invalid URL: relative URL without a base"},
      {"", "invalid URL: relative URL without a base"},
      {"http://host:65536/", "invalid URL: invalid port number"},
      {"http://host:8o/", "invalid URL: invalid port number"},
      {"http://[::1/", "invalid URL: invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid URL: invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid URL: invalid IPv4 address"},
      {"http://a<b/", "invalid URL: invalid domain character"},
      {"http://a%25b/", "invalid URL: invalid domain character"},
      {"http:///", "invalid URL: empty host"},
      {"http://user@/", "invalid URL: empty host"},
      {"http://exa%FFmple/", "invalid URL: invalid domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    // ASSERT_FALSE leaves the case when parsing succeeded, so error() below is read only from a
    // failed result, and href() runs only on success.
    ASSERT_FALSE(url.ok()) << url->href();
    EXPECT_EQ(url.error().message, c.message);
  }
}

// The 0xFF byte becomes U+FFFD, whose three UTF-8 bytes are then percent-escaped in the path.
TEST(UrlParse, InvalidUtf8IsReplacedNotRejected) {
  const auto url = parse_url(
      "http://example.com/a\xFF"
      "b");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BDb");
}

// Decoding makes one left-to-right pass. A '%' not followed by two hex digits is copied as it is,
// and a NUL made by "%00" stays in the string.
TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"%c3%A9", "\xC3\xA9"},  // either case of hex digit
      {"end%41", "endA"},      // an escape that ends the text
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4g%zz", "%4g%zz"},
      {"%%41", "%A"},    // a stray '%' stays, the next one decodes
      {"%2541", "%41"},  // decoded once, not twice
      {"a%00b", std::string("a\0b", 3)},
      {"%\xC3\xA9", "%\xC3\xA9"},  // bytes above 0x7F are no hex digits
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kc
