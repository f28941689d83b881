#pragma once
// What the bridge decides of a request once, before any endpoint runs: its
// route and what its Origin allows.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "http/headers.hpp"

namespace kc {

enum class Route { None, Hello, Devices, Play, Control };

// The bridge's routes: bridge_site (server.hpp) serves these paths, in this
// order, and nothing else is routed.
struct RoutePath {
  std::string_view path;
  Route route;
};
inline constexpr std::array<RoutePath, 4> ROUTE_PATHS = {
    {{"/hello", Route::Hello}, {"/devices", Route::Devices}, {"/play", Route::Play}, {"/control", Route::Control}}};

// The methods a route takes, in the order its 405 lists them.
std::vector<HttpVerb> route_methods(Route route);

struct RequestContext {
  Route route = Route::None;
  Headers headers;  // as received, with an absolute-form target's authority as "host"
  // The Origin the cross-origin headers echo: present, readable and allowed.
  std::optional<std::string> allowed_origin;
  bool origin_refused = false;  // present, readable and not allowed: 403
};

// Judges the Origin of `headers` once, for the whole request.
RequestContext request_context(Route route, Headers headers);

}  // namespace kc
