#include "bridge/origin_policy.hpp"

#include <algorithm>

#include "bridge/origins.hpp"
#include "bridge/replies.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only tab and printable ASCII count as readable.
bool readable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  for (auto allowed : ALLOWED_ORIGINS)
    if (origin == allowed) return true;
  for (auto prefix : LOOPBACK_ORIGIN_PREFIXES)
    if (starts_with(origin, prefix)) return true;
  return origin.size() >= PREVIEW_ORIGIN_SUFFIX.size() && starts_with(origin, "https://") &&
         ends_with(origin, PREVIEW_ORIGIN_SUFFIX);
}

std::optional<std::string> request_origin(const Headers& headers) {
  const std::string* v = find_header(headers, "origin");
  if (!v || !readable_value(*v)) return std::nullopt;
  return *v;
}

std::optional<Response> check_origin(const Headers& headers) {
  const auto origin = request_origin(headers);
  // A request with no Origin header, or one holding other bytes, is not refused here.
  if (!origin || origin_allowed(*origin)) return std::nullopt;
  return refused_page_reply();
}

bool host_allowed(const Headers& headers) {
  // Every Host header present must pass; a request with none passes.
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, "host") && !host_value_allowed(v)) return false;
  return true;
}

bool host_value_allowed(std::string_view v) {
  v = trim_ascii(v);
  if (v.empty()) return true;  // no authority to speak of: nothing to rebind
  std::string_view name = v;
  const auto colon = v.find(':');
  if (colon != std::string_view::npos) {
    name = v.substr(0, colon);
    const auto port = v.substr(colon + 1);
    // "localhost:" and "localhost:80a" are refused, and so is "[::1]:80", because its port text
    // after the first colon is ":1]:80".
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  // The name comparison ignores case for localhost only, so "LocalHost:8080" passes.
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

std::optional<Response> check_host(const Headers& headers) {
  if (host_allowed(headers)) return std::nullopt;
  return refused_page_reply();
}

Response refused_page_reply() { return text_reply(403, REFUSED_PAGE_TEXT); }

}  // namespace kc
