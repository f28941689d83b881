/*
 * Builds the bridge's answers from a RequestContext whose Origin was judged beforehand, so
 * add_cors_headers only echoes ctx.allowed_origin and never rereads headers. The JSON replies all
 * go through json_text_reply to pick up those fields.
 */
#include "bridge/replies.hpp"

namespace kc {

Response add_cors_headers(const RequestContext& ctx, Response response) {
  // No allowed_origin covers both a missing Origin and a refused one; in either case the response
  // comes back unchanged.
  if (!ctx.allowed_origin) return response;
  response.set_header("access-control-allow-origin", *ctx.allowed_origin);
  response.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
  response.set_header("access-control-allow-headers", "content-type");
  response.set_header("access-control-allow-private-network", "true");
  response.set_header("vary", "Origin");
  return response;
}

Response handle_preflight(const RequestContext& ctx) { return add_cors_headers(ctx, empty_reply(204)); }

Response json_reply(const RequestContext& ctx, Outcome outcome) {
  if (outcome.value) return json_text_reply(ctx, 200, to_compact(*outcome.value));
  Json err = Json::object();
  // The handler's message becomes {"error": message}, sent with status 400.
  err["error"] = std::move(outcome.error);
  return json_text_reply(ctx, 400, to_compact(err));
}

Response json_text_reply(const RequestContext& ctx, unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.body = std::move(json);
  r.headers.reserve(6);  // the type and the cross-origin headers
  r.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
  return add_cors_headers(ctx, std::move(r));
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
