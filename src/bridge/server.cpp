#include "bridge/server.hpp"

#include <boost/beast/http/error.hpp>
#include <utility>
#include <vector>

#include "bridge/body.hpp"
#include "bridge/bridge.hpp"
#include "bridge/origin_policy.hpp"
#include "bridge/origins.hpp"
#include "bridge/page.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_TIMEOUT = 120s;  // waiting for (the rest of) a request head
constexpr auto BODY_TIMEOUT = 30s;   // receiving a body
constexpr auto WRITE_TIMEOUT = 30s;  // sending an answer
constexpr auto LINGER_TIMEOUT = 2s;  // reading leftovers before closing
constexpr uint64_t LINGER_BYTES = 4 * MAX_BODY_BYTES;

// The length every answer with a body states.
Response framed(Response res) {
  if (states_length(res.status)) res.headers.emplace_back("content-length", std::to_string(res.body.size()));
  return res;
}

Reply reply_of(Response res, bool close = false) { return Reply{framed(std::move(res)), {}, close}; }

// The request's fields, and an absolute-form target's authority as "host".
Headers headers_of(const HttpRequest& req) {
  Headers headers;
  headers.reserve(8);
  for (const auto& f : req) headers.emplace_back(f.name_string(), f.value());
  if (auto authority = target_authority(req.target())) headers.emplace_back("host", *authority);
  return headers;
}

// Whether every Host the request names is this machine.
bool host_allowed(const HttpRequest& req) {
  for (const auto& f : req)
    if (f.name() == http::field::host && !host_value_allowed(f.value())) return false;
  const auto authority = target_authority(req.target());
  return !authority || host_value_allowed(*authority);
}

// The JSON body of /play or /control, read as the body checks require: the
// type (`json`: the request says it is JSON), the size, then the reading; a
// rejection ends the request.
Task<std::variant<std::string, Reply>> read_json_body(Exchange& ex, bool json) {
  if (!json) co_return reply_of(rejection_reply(content_type_rejection()));
  if (const auto len = ex.content_length(); len && *len > MAX_BODY_BYTES)
    co_return reply_of(rejection_reply(too_large_rejection()), true);
  if (!ex.body_done() && ex.expects_continue()) co_await ex.send_continue();
  if (!ex.body_done()) {
    if (const auto ec = co_await ex.read_body(MAX_BODY_BYTES)) {
      if (ec == http::error::body_limit) co_return reply_of(rejection_reply(too_large_rejection()), true);
      co_return reply_of(rejection_reply(unreadable_body_rejection(ec.message())), true);
    }
  }
  co_return std::move(ex.request().body());
}

// One route of the bridge: the checks in the protocol's order (the Host was
// checked before routing, the route and method by the server), then the body,
// then the Origin, then the endpoint.
Task<Reply> serve_route(Exchange& ex, Route route, std::shared_ptr<BridgeState> state) {
  RequestContext ctx = request_context(route, headers_of(ex.request()));
  if (ex.request().method() == HttpVerb::options) co_return reply_of(handle_preflight(ctx));

  if (route == Route::Hello || route == Route::Devices) {
    if (ctx.origin_refused) co_return reply_of(refused_page_reply());
    if (route == Route::Hello) co_return reply_of(handle_hello(ctx));
    // The request is whole before the work starts.
    const bool whole = co_await ex.drop_unread();
    Response listed = co_await handle_devices(std::move(ctx), state);
    co_return reply_of(std::move(listed), !whole);
  }

  auto body = co_await read_json_body(ex, json_content_type(ctx.headers));
  if (auto* rejected = std::get_if<Reply>(&body)) co_return std::move(*rejected);
  const std::string& text = std::get<std::string>(body);
  if (route == Route::Play) {
    auto decoded = decode_play(text);
    if (auto* rej = std::get_if<Rejection>(&decoded)) co_return reply_of(rejection_reply(*rej));
    if (ctx.origin_refused) co_return reply_of(refused_page_reply());
    co_return reply_of(co_await handle_play(std::move(ctx), state, std::move(std::get<Play>(decoded))));
  }
  auto decoded = decode_control(text);
  if (auto* rej = std::get_if<Rejection>(&decoded)) co_return reply_of(rejection_reply(*rej));
  if (ctx.origin_refused) co_return reply_of(refused_page_reply());
  co_return reply_of(co_await handle_control(std::move(ctx), state, std::move(std::get<Control>(decoded))));
}

}  // namespace

std::shared_ptr<const HttpSite> bridge_site(std::shared_ptr<BridgeState> state) {
  auto site = std::make_shared<HttpSite>();
  site->limits.head = IDLE_TIMEOUT;
  site->limits.body = BODY_TIMEOUT;
  site->limits.write = WRITE_TIMEOUT;
  site->limits.linger = LINGER_TIMEOUT;
  site->limits.linger_bytes = LINGER_BYTES;
  site->limits.dropped_body_bytes = MAX_BODY_BYTES;

  for (const auto& entry : ROUTE_PATHS) {
    const Route route = entry.route;  // clang 14 captures no structured binding (THREADS.md)
    site->routes.push_back({exact_path(std::string(entry.path)), route_methods(route),
                            [route, state](Exchange& ex) { return serve_route(ex, route, state); }});
  }

  // Before anything else: a page on a foreign host name gets nothing, not
  // even an error of the router or of the body reader.
  site->before_routing = [](const HttpRequest& req) -> std::optional<Response> {
    if (host_allowed(req)) return std::nullopt;
    return framed(refused_page_reply());
  };
  site->not_found = [serve_page = state->serve_page](Exchange& ex) -> Task<Reply> {
    const HttpRequest& req = ex.request();
    const PageFile* file = serve_page ? page_file(target_path(req.target())) : nullptr;
    if (!file) co_return reply_of(empty_reply(404));
    co_return reply_of(page_reply(*file, req.method() == HttpVerb::get || req.method() == HttpVerb::head));
  };
  site->not_allowed = [](std::string_view allow) { return framed(method_not_allowed(allow)); };
  site->unreadable = [](beast::error_code ec, std::string_view) -> std::optional<Response> {
    return framed(empty_reply(ec == http::error::header_limit ? 431 : 400));
  };
  site->internal_error = framed(text_reply(500, "internal error"));
  return site;
}

Response method_not_allowed(std::string_view allow) {
  Response r = empty_reply(405);
  r.headers.emplace_back("allow", std::string(allow));
  return r;
}

std::string serialize_response(const Response& res, unsigned version, bool head, bool keep_alive) {
  std::string out;
  append_wire(out, framed(res), version, connection_field(version, keep_alive, false), !head);
  return out;
}

std::string page_line(uint16_t port) { return "Or open the page this bridge serves: " + page_address(port) + "\n"; }

std::string bridge_banner() {
  // Appended piece by piece: GCC 12 warns falsely (array-bounds) about the
  // same text built with operator+.
  std::string banner = "Korvo Cast Bridge is on. Open ";
  banner += PLAYER_PAGE_ADDRESS;
  banner += " and your TVs will show up. Leave this running.\n";
  return banner;
}

Task<Status> serve_bridge(uint16_t port, std::shared_ptr<BridgeState> state,
                          std::function<Status(uint16_t)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (auto listening = listen_tcp(acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)); !listening)
    co_return listening;
  if (on_listening)
    if (auto told = on_listening(acceptor.local_endpoint().port()); !told) co_return told;
  co_return co_await serve_http(std::move(acceptor), bridge_site(std::move(state)));
}

Task<Status> run_bridge(BridgeOptions options) {
  const uint16_t port = options.port;
  if (auto written = write_stdout(bridge_banner()); !written) co_return written;
  auto state = std::make_shared<BridgeState>();
  state->backend = real_screen_network();
  state->serve_page = options.serve_page;
  std::function<Status(uint16_t)> on_listening;
  // Printed once the port is bound: "--port 0" is only known then.
  if (state->serve_page) on_listening = [](uint16_t bound) { return write_stdout(page_line(bound)); };
  co_return co_await serve_bridge(port, std::move(state), std::move(on_listening));
}

}  // namespace kc
