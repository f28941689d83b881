#include "bridge/request.hpp"

#include "bridge/origin_policy.hpp"

namespace kc {

Route route_of(std::string_view path) {
  for (const auto& r : ROUTE_PATHS)
    if (path == r.path) return r.route;
  return Route::None;
}

std::vector<HttpVerb> route_methods(Route route) {
  if (route == Route::Hello || route == Route::Devices) return {HttpVerb::get, HttpVerb::head, HttpVerb::options};
  return {HttpVerb::post, HttpVerb::options};
}

std::string allowed_methods(Route route) { return allow_value(route_methods(route)); }

RequestContext request_context(Route route, Headers headers) {
  RequestContext ctx;
  ctx.route = route;
  if (auto origin = request_origin(headers)) {
    if (origin_allowed(*origin)) ctx.allowed_origin = std::move(origin);
    else ctx.origin_refused = true;
  }
  ctx.headers = std::move(headers);
  return ctx;
}

}  // namespace kc
