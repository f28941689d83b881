#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <exception>
#include <functional>

#include "bridge/body.hpp"
#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"
#include "bridge/origins.hpp"
#include "bridge/page.hpp"
#include "bridge/policy.hpp"
#include "bridge/server.hpp"
#include "platform/args.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_TIMEOUT = 120s;         // waiting for (the rest of) a request head
constexpr auto BODY_TIMEOUT = 30s;          // receiving a body
constexpr auto WRITE_TIMEOUT = 30s;         // sending an answer
constexpr auto LINGER_TIMEOUT = 2s;         // reading leftovers before closing
constexpr uint64_t LINGER_BYTES = 4 * MAX_BODY_BYTES;
constexpr uint32_t HEADER_LIMIT = 64 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A response, and whether the connection must close after it because a body
// nobody read may still be on its way.
struct Answer {
  Response response;
  bool close = false;
};

Task<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                     http::request_parser<http::string_body>& parser, beast::error_code& ec) {
  parser.body_limit(MAX_BODY_BYTES);
  stream.expires_after(BODY_TIMEOUT);
  auto [e, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  (void)n;
  ec = e;
  co_return !e;
}

bool expects_continue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && iequals_ascii(trim_ascii(it->value()), "100-continue");
}

Task<void> send_continue(beast::tcp_stream& stream, unsigned version) {
  http::response<http::empty_body> cont{http::status::continue_, version};
  stream.expires_after(WRITE_TIMEOUT);
  co_await http::async_write(stream, cont, tuple_awaitable);
}

// Reads and drops a body nobody needs, so the connection can serve the next
// request; false when that is not possible and the connection must close.
Task<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                        http::request_parser<http::string_body>& parser) {
  if (parser.is_done()) co_return true;
  if (expects_continue(parser.get())) co_return false;  // the client waits for our word
  const auto len = parser.content_length();
  if (len && *len > MAX_BODY_BYTES) co_return false;
  beast::error_code ec;
  const bool ok = co_await read_body(stream, buffer, parser, ec);
  parser.get().body().clear();
  co_return ok;
}

Task<Answer> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                    http::request_parser<http::string_body>& parser, const std::shared_ptr<BridgeState>& state) {
  auto& req = parser.get();
  Headers headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const std::string_view target = req.target();
  if (auto authority = target_authority(target)) headers.emplace_back("host", std::string(*authority));

  // Before anything else: a page on a foreign host name gets nothing, not
  // even an error of the router or of the body reader.
  if (auto refusal = check_host(headers)) {
    const bool ok = co_await discard_body(stream, buffer, parser);
    co_return Answer{std::move(*refusal), !ok};
  }

  const std::string_view path = target_path(target);
  const Route route = route_of(path);
  const http::verb method = req.method();
  const bool get_like = method == http::verb::get || method == http::verb::head;
  const bool body_route = route == Route::Play || route == Route::Control;

  if (!body_route || method != http::verb::post) {
    // Nothing here reads the body; drop it so the connection can go on.
    const bool ok = co_await discard_body(stream, buffer, parser);
    Response r;
    if (route == Route::None) {
      const PageFile* file = state->serve_page ? page_file(path) : nullptr;
      r = file ? page_reply(*file, get_like) : empty_reply(404);
    } else if (method == http::verb::options)
      r = handle_preflight(headers);
    else if (route == Route::Hello && get_like)
      r = handle_hello(headers);
    else if (route == Route::Devices && get_like)
      r = co_await handle_devices(headers, state);
    else
      r = method_not_allowed(route);
    co_return Answer{std::move(r), !ok};
  }

  // POST /play or /control: the JSON body reader.
  if (!json_content_type(headers)) {
    const bool ok = co_await discard_body(stream, buffer, parser);
    co_return Answer{rejection_reply(content_type_rejection()), !ok};
  }
  if (const auto len = parser.content_length(); len && *len > MAX_BODY_BYTES)
    co_return Answer{rejection_reply(too_large_rejection()), true};
  if (!parser.is_done() && expects_continue(req)) co_await send_continue(stream, req.version());
  if (!parser.is_done()) {
    beast::error_code ec;
    if (!co_await read_body(stream, buffer, parser, ec)) {
      if (ec == http::error::body_limit) co_return Answer{rejection_reply(too_large_rejection()), true};
      co_return Answer{rejection_reply(unreadable_body_rejection(ec.message())), true};
    }
  }
  const std::string body = std::move(req.body());

  if (route == Route::Play) {
    auto decoded = decode_play(body);
    if (auto* rej = std::get_if<Rejection>(&decoded)) co_return Answer{rejection_reply(*rej), false};
    // Awaited into a variable of its own: GCC 12 mangles temporaries of a
    // co_await inside a braced initialiser.
    Response played = co_await handle_play(headers, state, std::move(std::get<Play>(decoded)));
    co_return Answer{std::move(played), false};
  }
  auto decoded = decode_control(body);
  if (auto* rej = std::get_if<Rejection>(&decoded)) co_return Answer{rejection_reply(*rej), false};
  Response controlled = co_await handle_control(headers, state, std::move(std::get<Control>(decoded)));
  co_return Answer{std::move(controlled), false};
}

Task<void> write_response(beast::tcp_stream& stream, const Response& res, unsigned version, bool head, bool keep_alive,
                          beast::error_code& ec) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  if (res.status >= 200 && res.status != 204 && res.status != 304)
    out.insert("content-length", std::to_string(res.body.size()));
  if (!head) out.body() = res.body;
  out.keep_alive(keep_alive);
  stream.expires_after(WRITE_TIMEOUT);
  auto [e, n] = co_await http::async_write(stream, out, tuple_awaitable);
  (void)n;
  ec = e;
}

// Stops sending, then reads what the client still sends for a moment, so the
// answer is not lost to a reset caused by unread bytes.
Task<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(LINGER_TIMEOUT);
  char scratch[16 * 1024];
  uint64_t total = 0;
  while (total < LINGER_BYTES) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (e) break;
    total += n;
  }
  stream.close();
}

Task<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<BridgeState> state) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // checked after routing, so 404/405/415 come first
    stream.expires_after(IDLE_TIMEOUT);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)n;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        co_return;
      }
      beast::error_code ignored;
      const Response bad = ec == http::error::header_limit ? empty_reply(431) : empty_reply(400);
      co_await write_response(stream, bad, 11, false, false, ignored);
      co_await close_gracefully(stream);
      co_return;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    if (version != 10 && version != 11) co_return;  // HTTP/2 prefaces and the like are not served
    const bool head = req.method() == http::verb::head;
    const bool wants_keep_alive = req.keep_alive();

    Answer a;
    try {
      a = co_await answer(stream, buffer, parser, state);
    } catch (const std::exception&) {
      a = Answer{text_reply(500, "internal error"), true};
    }
    if (!stream.socket().is_open()) co_return;
    const bool keep = wants_keep_alive && !a.close;
    beast::error_code wec;
    co_await write_response(stream, a.response, version, head, keep, wec);
    if (wec) co_return;
    if (!keep) {
      co_await close_gracefully(stream);
      co_return;
    }
  }
}

}  // namespace

std::optional<std::string_view> target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (target.empty() || target[0] == '/' || scheme_end == std::string_view::npos) return std::nullopt;
  auto rest = target.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  return rest.substr(0, end);
}

std::string_view target_path(std::string_view target) {
  if (target_authority(target)) {
    auto rest = target.substr(target.find("://") + 3);
    const auto slash = rest.find_first_of("/?#");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target[0] != '/') return "/";
  }
  return target.substr(0, target.find_first_of("?#"));
}

Route route_of(std::string_view path) {
  if (path == "/hello") return Route::Hello;
  if (path == "/devices") return Route::Devices;
  if (path == "/play") return Route::Play;
  if (path == "/control") return Route::Control;
  return Route::None;
}

Response method_not_allowed(Route route) {
  Response r = empty_reply(405);
  r.headers.emplace_back("allow", route == Route::Hello || route == Route::Devices ? "GET,HEAD,OPTIONS" : "POST,OPTIONS");
  return r;
}

uint16_t bridge_port(const std::vector<std::string>& args) {
  if (auto text = option_value(args, "--port"))
    if (auto port = parse_whole_u16(*text)) return *port;
  return DEFAULT_BRIDGE_PORT;
}

std::string page_line(uint16_t port) { return "Or open the page this bridge serves: " + page_address(port) + "\n"; }

std::string bridge_banner() {
  return "Korvo Cast Bridge is on. Open " + std::string(PLAYER_PAGE_ADDRESS) +
         " and your TVs will show up. Leave this running.\n";
}

Task<Status> serve_bridge(uint16_t port, std::shared_ptr<BridgeState> state,
                          std::function<Status(uint16_t)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message());
  if (on_listening)
    if (auto told = on_listening(acceptor.local_endpoint().port()); !told) co_return told;

  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), tuple_awaitable);
    if (aec) {
      if (!acceptor.is_open() || aec == asio::error::operation_aborted) co_return Error(aec.message());
      // Out of descriptors or a connection gone before it was taken: keep
      // serving the others.
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(beast::tcp_stream(std::move(socket)), state), asio::detached);
  }
}

Task<Status> run_bridge(std::vector<std::string> args) {
  const uint16_t port = bridge_port(args);
  if (auto written = write_stdout(bridge_banner()); !written) co_return written;
  auto state = std::make_shared<BridgeState>();
  state->backend = network_backend();
  state->serve_page = std::find(args.begin(), args.end(), "--page") != args.end();
  std::function<Status(uint16_t)> on_listening;
  // Printed once the port is bound: "--port 0" is only known then.
  if (state->serve_page) on_listening = [](uint16_t bound) { return write_stdout(page_line(bound)); };
  co_return co_await serve_bridge(port, std::move(state), std::move(on_listening));
}

}  // namespace kc
