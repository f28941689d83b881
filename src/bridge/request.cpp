/*
 * Lists each route's methods and judges a request's Origin once, storing the result in a
 * RequestContext.
 */
#include "bridge/request.hpp"

#include "bridge/origin_policy.hpp"

namespace kc {

std::vector<HttpVerb> route_methods(Route route) {
  if (route == Route::Hello || route == Route::Devices) return {HttpVerb::get, HttpVerb::head, HttpVerb::options};
  return {HttpVerb::post, HttpVerb::options};
}

RequestContext request_context(Route route, Headers headers) {
  RequestContext ctx;
  ctx.route = route;
  if (auto origin = request_origin(headers)) {
    // An unreadable Origin sets neither field, so it is treated like no Origin.
    if (origin_allowed(*origin)) ctx.allowed_origin = std::move(origin);
    else ctx.origin_refused = true;
  }
  ctx.headers = std::move(headers);
  return ctx;
}

}  // namespace kc
