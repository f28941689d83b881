#pragma once
// URL parsing and serialisation following the WHATWG URL Standard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kc {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: domain, dotted IPv4, or [IPv6]
  std::optional<uint16_t> port;     // absent when default or not given
  bool opaque_path = false;
  std::vector<std::string> path;  // segments (one element when opaque)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string href() const;       // the serialised URL
  std::string protocol() const;   // scheme + ":"
  std::string hostname() const;   // host or ""
  std::string host_port() const;  // host[:port]
  std::string port_text() const;  // port or ""
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query (empty query gives "")
  std::string hash() const;    // "" or "#" + fragment
  bool is_special() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses `input` (relative to `base` when given). Failure: "invalid URL: "
// followed by the reason, e.g. "relative URL without a base".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Replaces every '%' followed by two hex digits by the byte they name; any
// other '%' stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace kc
