#pragma once
// Which proxy an HTTP request goes through, from the environment as curl and
// most command-line tools read it: http_proxy (lower case only) for http,
// https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY; no_proxy
// or NO_PROXY lists the hosts that go direct. An empty variable means none.
// No I/O: `lookup` reads the environment.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "text/url.hpp"

namespace kc {

struct HttpProxy {
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  uint16_t port = 0;
  std::string authorization;  // a Proxy-Authorization value, or empty
  std::string address;        // host:port as written in requests, for messages

  bool operator==(const HttpProxy&) const = default;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy for `target`, or none. Fails for a proxy variable that names no
// usable http proxy.
Result<std::optional<HttpProxy>> proxy_for(const Url& target, const EnvironmentLookup& lookup);

// Whether `host` (as the URL layer writes it) is in a no_proxy list: "*" alone
// names every host; otherwise entries separated by commas or blanks, a domain
// matching itself and its subdomains (letter case, a leading and a trailing
// dot ignored), an IP address matching itself, or with "/bits" its network.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// "Basic " and the base64 of user:password, both percent-decoded.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace kc
