/*
 * Decides from environment variables whether a request goes through an http proxy, and which one.
 * proxy_for checks no_proxy first and returns none when the target host matches. Otherwise it
 * takes the scheme's variable or all_proxy, parses the value as a URL and builds an HttpProxy with
 * host, port and an optional Basic credential. no_proxy_matches splits the list and checks each
 * entry, by IP or by name, depending on whether the host parses as an IP address.
 */
#include "http/proxy.hpp"

#include <array>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "text/text.hpp"

namespace kc {

namespace {

// Where a proxy address names no port.
constexpr uint16_t DEFAULT_PROXY_PORT = 1080;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<boost::asio::ip::address> ip_of(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Compares the leading `bits` bits of two addresses byte by byte. With bits 20, bytes 0 and 1 are
// compared whole and byte 2 under mask 0xf0, then bits reaches 0 and the loop stops.
template <size_t N>
bool same_network(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (size_t i = 0; i < N && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool ip_entry_matches(const boost::asio::ip::address& host, std::string_view entry) {
  std::optional<unsigned> bits;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto n = parse_digits_u64(entry.substr(slash + 1));
    if (!n) return false;
    // Capping at 129 keeps a huge prefix from wrapping in the cast while still failing the range
    // checks below, so such an entry matches nothing.
    bits = static_cast<unsigned>(std::min<uint64_t>(*n, 129));
    entry = entry.substr(0, slash);
  }
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  auto net = ip_of(entry);
  // An entry that is not an address, or is of the other family, never matches; an entry without a
  // prefix length compares the whole address.
  if (!net || net->is_v4() != host.is_v4()) return false;
  if (host.is_v4()) {
    const unsigned n = bits.value_or(32);
    return n <= 32 && same_network(host.to_v4().to_bytes(), net->to_v4().to_bytes(), n);
  }
  const unsigned n = bits.value_or(128);
  return n <= 128 && same_network(host.to_v6().to_bytes(), net->to_v6().to_bytes(), n);
}

// After one leading and one trailing dot are dropped, the entry matches the host itself or any
// host ending in '.' plus the entry: "example.com" matches "a.example.com" but not
// "badexample.com".
bool name_entry_matches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return iequals_ascii(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         iequals_ascii(entry, host.substr(host.size() - entry.size()));
}

// Returns the first variable that is set, even when it is empty, so a set but empty lower-case
// name hides its upper-case twin.
const char* first_set(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* v = lookup(name)) return v;
  return nullptr;
}

// Whether the authority of a proxy address names a port itself.
bool names_a_port(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) text.remove_prefix(scheme_end + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  const size_t colon = text.rfind(':');
  // A colon counts as a port separator only when no ']' follows it and something comes after it,
  // so "[::1]" and "host:" name no port.
  return colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos && colon + 1 < text.size();
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  // Brackets or a trailing dot are stripped so the host compares like the entries, and the host is
  // classified as IP or name once, before the loop.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto ip = ip_of(host);
  size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (is_blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    const size_t start = i;
    while (i < no_proxy.size() && !is_blank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    const std::string_view entry = no_proxy.substr(start, i - start);
    // Runs of commas and blanks yield empty entries, which are skipped.
    if (entry.empty()) continue;
    if (ip ? ip_entry_matches(*ip, entry) : name_entry_matches(host, entry)) return true;
  }
  return false;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = percent_decode(user) + ":" + percent_decode(password);
  std::string out = "Basic ";
  // Base64 over 3-byte groups, padding a short last group with '='. User "u" and password "" give
  // plain "u:", two bytes, which encode as "dTo=".
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<unsigned char>(plain[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Result<std::optional<HttpProxy>> proxy_for(const Url& target, const EnvironmentLookup& lookup) {
  const char* no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"});
  // An empty no_proxy is treated as absent.
  if (no_proxy && *no_proxy && no_proxy_matches(no_proxy, target.hostname())) return std::optional<HttpProxy>();
  // HTTP_PROXY is never read: a CGI program gets the client's Proxy header
  // under that name.
  const char* value = target.scheme == "http" ? lookup("http_proxy")
                                              : first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
  const char* variable = target.scheme == "http" ? "http_proxy" : "https_proxy";
  // Only an unset scheme variable falls back to all_proxy; a set but empty one ends the search,
  // and the check below then yields no proxy.
  if (!value) {
    value = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    variable = "all_proxy";
  }
  if (!value || !*value) return std::optional<HttpProxy>();

  std::string text(trim_ascii(value));
  // A value without a scheme is read as an http address.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parse_url(text);
  if (!url) return Error("invalid proxy address in " + std::string(variable), {url.error().message});
  if (url->scheme != "http" || !url->host || url->host->empty())
    return Error("invalid proxy address in " + std::string(variable), {"only http:// proxies are supported"});
  HttpProxy proxy;
  proxy.host = url->hostname();
  if (proxy.host.size() >= 2 && proxy.host.front() == '[') proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  // When the URL layer gives no port but the text wrote one, 80 is used; when no port was written,
  // DEFAULT_PROXY_PORT is used.
  proxy.port = url->port.value_or(names_a_port(text) ? 80 : DEFAULT_PROXY_PORT);
  if (!url->username.empty() || !url->password.empty())
    proxy.authorization = basic_authorization(url->username, url->password);
  // Unlike host, address keeps the host as the URL layer writes it, brackets included for IPv6.
  proxy.address = url->hostname() + ":" + std::to_string(proxy.port);
  return std::optional<HttpProxy>(std::move(proxy));
}

}  // namespace kc
