/*
 * Checks how a proxy is chosen from environment variables and how proxy credentials are encoded.
 * Each test walks a table of cases and prints the inputs on failure. `lookup` gives `proxy_for` a
 * fake environment from a map, so no real variables are read or changed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/proxy.hpp"

namespace kc {
namespace {

// The cases show the matching rules. A listed name matches itself and any subdomain, but only at a
// dot, so example.com does not match nonexample.com. Case and a trailing dot are ignored. Commas
// and spaces both separate entries, and empty entries are skipped. "*" bypasses the proxy only
// when it is the whole list. CIDR prefixes apply to IPv4 hosts and to bracketed IPv6 hosts. A host
// name is never resolved to an address.
TEST(NoProxy, MatchesNamesDomainsAndNetworks) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "nonexample.com", false},
      {".example.com", "www.example.com", true},
      {"example.com.", "EXAMPLE.com", true},
      {"example.com", "example.com.", true},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {" , ,a.test,,", "a.test", true},
      {"a.test", "b.test", false},
      {"*.test", "a.test", false},  // no wildcards but "*" alone
      {"*, a.test", "b.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.9.9.9", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"127.0.0.1", "localhost", false},  // names are not resolved
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/16", "[fd12::5]", false},
      {"fe80::/10", "[febf::1]", true},
      {"127.0.0.0/8", "[::1]", false},
      {"", "a.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

// A name missing from `env` reads as null, which differs from a variable that is set but empty.
// The returned pointers stay valid because `env` lives until `proxy_for` returns.
Result<std::optional<HttpProxy>> lookup(const std::string& url, std::map<std::string, std::string> env) {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed);
  return proxy_for(*parsed, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// For http URLs only the lower-case http_proxy counts. For https either case works, and lower case
// wins. all_proxy is the fallback, lower case first. A variable that is set but empty means a
// direct connection. A set no_proxy, even an empty one, hides NO_PROXY. A proxy given without a
// port gets 1080.
TEST(ProxyFor, ReadsTheVariablesCurlReads) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string address;  // empty: direct
  };
  const Case cases[] = {
      {"http://a.test/", {{"http_proxy", "p:3128"}}, "p:3128"},
      {"http://a.test/", {{"HTTP_PROXY", "p:3128"}}, ""},
      {"http://a.test/", {{"HTTP_PROXY", "p:1"}, {"ALL_PROXY", "q:2"}}, "q:2"},
      {"https://a.test/", {{"HTTPS_PROXY", "p:3128"}}, "p:3128"},
      {"https://a.test/", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, "low:1"},
      {"https://a.test/", {{"http_proxy", "p:1"}}, ""},
      {"https://a.test/", {{"all_proxy", "http://a:9"}, {"ALL_PROXY", "b:9"}}, "a:9"},
      {"http://a.test/", {{"http_proxy", ""}, {"all_proxy", "q:2"}}, ""},  // set but empty: none
      {"http://a.test/", {{"http_proxy", "p:3"}, {"no_proxy", "a.test"}}, ""},
      {"http://a.test/", {{"http_proxy", "p:3"}, {"NO_PROXY", "*"}}, ""},
      {"http://a.test/", {{"http_proxy", "p:3"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "p:3"},
      {"http://a.test/", {{"http_proxy", "http://p"}}, "p:1080"},
      {"http://a.test/", {{"http_proxy", "http://p:80/"}}, "p:80"},
      {"http://[::1]:8/", {{"http_proxy", "[::2]:3"}, {"no_proxy", "::1"}}, ""},
      {"http://a.test/", {{"http_proxy", "[::2]:3"}}, "[::2]:3"},
  };
  for (const auto& c : cases) {
    auto got = lookup(c.url, c.env);
    ASSERT_TRUE(got) << c.url << " " << got.error().render();
    // An empty expected address means proxy_for returned no proxy.
    EXPECT_EQ(*got ? (*got)->address : "", c.address) << c.url << " " << c.env.begin()->first;
  }
}

TEST(ProxyFor, CredentialsAndUnusableProxies) {
  // Percent-escapes in the user are decoded before encoding, and the host keeps nothing of the
  // credentials.
  auto with_user = lookup("http://a.test/", {{"http_proxy", "http://us%20er:pa:ss@p:3"}});
  ASSERT_TRUE(with_user && *with_user);
  EXPECT_EQ((*with_user)->authorization, "Basic dXMgZXI6cGE6c3M=");  // "us er:pa:ss"
  EXPECT_EQ((*with_user)->host, "p");

  // A non-http scheme, an empty host and a port above 65535 all fail with one message that names
  // the variable.
  for (const char* bad : {"socks5://p:1080", "http://", "http://p:99999"}) {
    auto got = lookup("http://a.test/", {{"http_proxy", bad}});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "invalid proxy address in http_proxy") << bad;
  }
}

// The user and password are joined by a colon, so two empty parts still encode ":".
TEST(BasicAuthorization, Base64OfUserAndPassword) {
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_authorization("a", ""), "Basic YTo=");
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
}

}  // namespace
}  // namespace kc
