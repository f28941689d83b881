/*
 * Decides which requests the bridge answers and builds its replies. The Origin checks in
 * request_origin, check_origin and add_cors_headers all go through readable_origin, so they judge
 * the same first Origin header. The Host check instead looks at every Host header. JSON replies
 * pass through add_cors_headers, so an allowed origin is echoed back on them.
 */
#include "bridge/policy.hpp"

#include <algorithm>

#include "bridge/origins.hpp"
#include "platform/text.hpp"

namespace kc {

namespace {

// When s is shorter than prefix, substr returns all of s, which cannot equal the longer prefix, so
// the result is false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because s.size() - suffix.size() would wrap around when s is
  // shorter.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool readable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab fail, and so does any byte above 0x7E, so UTF-8 is refused; an
    // empty value passes.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// "127.0.0.1" or "localhost" (any case), optionally with ":digits".
bool loopback_host_value(std::string_view v) {
  v = trim_ascii(v);
  if (v.empty()) return true;  // no authority to speak of: nothing to rebind
  std::string_view name = v;
  const auto colon = v.find(':');
  if (colon != std::string_view::npos) {
    name = v.substr(0, colon);
    const auto port = v.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

// request_origin without a copy.
const std::string* readable_origin(const Headers& headers) {
  const std::string* v = find_header(headers, "origin");
  // Only the first Origin header counts; later ones are never looked at.
  return v && readable_value(*v) ? v : nullptr;
}

}  // namespace

// Headers named vary=a, Vary=b with set_header("vary", "c") leave one entry, Vary's earlier
// spelling "vary" holding c, at the first one's position.
void Response::set_header(std::string_view name, std::string value) {
  auto first = headers.end();
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals_ascii(it->first, name)) {
      if (first == headers.end()) {
        it->second = value;
        first = it;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (first == headers.end()) headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return &v;
  return nullptr;
}

bool origin_allowed(std::string_view origin) {
  for (auto allowed : ALLOWED_ORIGINS)
    if (origin == allowed) return true;
  for (auto prefix : LOOPBACK_ORIGIN_PREFIXES)
    if (starts_with(origin, prefix)) return true;
  return origin.size() >= PREVIEW_ORIGIN_SUFFIX.size() && starts_with(origin, "https://") &&
         ends_with(origin, PREVIEW_ORIGIN_SUFFIX);
}

std::optional<std::string> request_origin(const Headers& headers) {
  const std::string* v = readable_origin(headers);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Response> check_origin(const Headers& headers) {
  const std::string* origin = readable_origin(headers);
  // A request with no Origin, or an unreadable one, goes on; only a readable Origin outside the
  // policy is refused.
  if (!origin || origin_allowed(*origin)) return std::nullopt;
  return text_reply(403, REFUSED_PAGE_TEXT);
}

bool host_allowed(const Headers& headers) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, "host") && !loopback_host_value(v)) return false;
  return true;
}

std::optional<Response> check_host(const Headers& headers) {
  if (host_allowed(headers)) return std::nullopt;
  return text_reply(403, REFUSED_PAGE_TEXT);
}

Response add_cors_headers(const Headers& headers, Response response) {
  const std::string* origin = readable_origin(headers);
  // set_header replaces any cross-origin field the handler already set, so a reply never carries
  // two of them.
  if (!origin || !origin_allowed(*origin)) return response;
  response.set_header("access-control-allow-origin", *origin);
  response.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
  response.set_header("access-control-allow-headers", "content-type");
  response.set_header("access-control-allow-private-network", "true");
  response.set_header("vary", "Origin");
  return response;
}

// A refused or missing origin gets a bare 204 without cross-origin fields, which the browser
// treats as a failed preflight.
Response handle_preflight(const Headers& headers) { return add_cors_headers(headers, empty_reply(204)); }

Response json_reply(const Headers& headers, Outcome outcome) {
  if (outcome.value) return json_text_reply(headers, 200, to_compact(*outcome.value));
  Json err = Json::object();
  err["error"] = std::move(outcome.error);
  return json_text_reply(headers, 400, to_compact(err));
}

Response json_text_reply(const Headers& headers, unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.body = std::move(json);
  // Six entries: the content type plus the five fields add_cors_headers may set.
  r.headers.reserve(6);  // the type and the cross-origin headers
  r.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
  return add_cors_headers(headers, std::move(r));
}

Response text_reply(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(TEXT_PLAIN));
  r.body = std::string(text);
  return r;
}

Response empty_reply(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace kc
