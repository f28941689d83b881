/*
 * Serves HTTP/1.0 and 1.1 on accepted sockets, with one coroutine per connection. serve_http
 * accepts and spawns serve_connection. Its Connection reads one request head at a time, routes it
 * through the HttpSite, writes the reply and loops while the connection is kept alive. Handlers
 * read or drop the body through an Exchange that shares the connection's TimedSocket, buffer and
 * parser, so any body left unread is drained before the next head. Time limits are set on the
 * shared TimedSocket before each read or write they cover.
 */
#include "http/server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>

#include "text/text.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Out of descriptors: wait before accepting again.
constexpr auto DESCRIPTOR_BACKOFF = std::chrono::milliseconds(50);

std::string_view method_text(HttpVerb v) { return http::to_string(v); }

// A closed connection, a timeout or a reset: nothing to answer.
bool connection_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset;
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const HttpSite> site)
      : io_(std::make_shared<TimedSocket>(std::move(socket))), site_(std::move(site)) {}
  ~Connection() { io_->finish(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Task<void> serve() {
    // buffer_ outlives each parser, so bytes read past one request stay for the next head, while
    // each request gets a fresh parser.
    for (;;) {
      Exchange::Parser parser;
      parser.header_limit(site_->limits.head_bytes);
      parser.body_limit(boost::none);  // each route reads or drops the body as it needs
      io_->expires_after(site_->limits.head);
      auto [ec, n] = co_await io_->timed(http::async_read_header(io_->socket(), buffer_, parser, as_result));
      (void)n;
      if (ec) {
        co_await refuse(ec);
        co_return;
      }
      const HttpRequest& req = parser.get();
      const unsigned version = req.version();
      if (version != 10 && version != 11) co_return;  // HTTP/2 prefaces and the like are not served
      const bool head = req.method() == HttpVerb::head;

      Exchange exchange(*io_, buffer_, parser, site_->limits);
      // With drop_body_first the whole body is discarded before routing, and a failure to do so
      // ends the connection through refuse.
      if (site_->limits.drop_body_first) {
        if (const auto dropped = co_await exchange.drop_body()) {
          co_await refuse(dropped);
          co_return;
        }
      }
      Reply reply;
      try {
        reply = co_await answer(exchange);
      } catch (const std::exception&) {
        if (!site_->internal_error) co_return;
        reply = Reply{*site_->internal_error, {}, true};
      }
      // A body left unread that cannot be drained makes the connection close after this answer.
      if (!reply.close) reply.close = !co_await exchange.drop_unread();
      const bool keep = req.keep_alive() && !reply.close;
      const auto field = connection_field(version, keep, site_->close_on_http10);
      const bool written = co_await write(reply.response, version, field, !head);
      if (!written) co_return;
      if (reply.rest && !head) {
        // The rest of a reply streams with no time limit.
        io_->expires_never();
        const bool rest_written = co_await reply.rest(io_->socket());
        if (!rest_written) co_return;
      }
      if (!keep) {
        co_await close();
        co_return;
      }
    }
  }

 private:
  // The answer to a request that could not be read, when the site gives one.
  Task<void> refuse(const beast::error_code& ec) {
    // The site's unreadable hook gets the error and the bytes buffered so far, and its answer goes
    // out as HTTP/1.1 with Connection: close.
    if (connection_gone(ec) || !site_->unreadable) co_return;
    const auto seen = buffer_.cdata();
    auto refusal = site_->unreadable(ec, {static_cast<const char*>(seen.data()), seen.size()});
    if (!refusal) co_return;
    const bool written = co_await write(*refusal, 11, ConnectionField::Close, true);
    if (written) co_await close();
  }

  Task<Reply> answer(Exchange& exchange) {
    const HttpRequest& req = exchange.request();
    if (site_->before_routing)
      if (auto refusal = site_->before_routing(req)) co_return Reply{std::move(*refusal), {}, false};
    const std::string_view target = req.target();
    // The first route that takes the target decides. A listed method runs its handler, any other
    // method gets the site's not_allowed answer with the Allow list, and later routes are not
    // tried.
    for (const auto& route : site_->routes) {
      if (!route.takes(target)) continue;
      for (const auto m : route.methods)
        if (m == req.method()) co_return co_await route.handler(exchange);
      co_return Reply{site_->not_allowed(allow_value(route.methods)), {}, false};
    }
    co_return co_await site_->not_found(exchange);
  }

  // The whole answer is built in one string and written at once, under the write limit when the
  // site sets one.
  Task<bool> write(const Response& res, unsigned version, ConnectionField field, bool with_body) {
    std::string wire;
    append_wire(wire, res, version, field, with_body);
    if (site_->limits.write) io_->expires_after(*site_->limits.write);
    else io_->expires_never();
    auto [ec, n] = co_await io_->timed(asio::async_write(io_->socket(), asio::buffer(wire), as_result));
    (void)n;
    co_return !ec;
  }

  // Stops sending, then reads what the client still sends for a moment, so the
  // answer is not lost to a reset caused by unread bytes.
  Task<void> close() {
    beast::error_code ec;
    io_->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || site_->limits.linger.count() == 0) co_return;
    io_->expires_after(site_->limits.linger);
    char scratch[16 * 1024];
    uint64_t total = 0;
    // Lingering reads stop at the linger time, at linger_bytes, or at the first error, such as the
    // client closing.
    while (total < site_->limits.linger_bytes) {
      auto [e, n] = co_await io_->timed(io_->socket().async_read_some(asio::buffer(scratch), as_result));
      if (e) break;
      total += n;
    }
  }

  // Shared with the time limit's pending wait, which keeps the socket open.
  std::shared_ptr<TimedSocket> io_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const HttpSite> site_;
};

// The Connection lives in this coroutine's frame, so its destructor finishes the TimedSocket when
// serving ends.
Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const HttpSite> site) {
  Connection conn(std::move(socket), std::move(site));
  co_await conn.serve();
}

}  // namespace

// {get, head} gives "GET,HEAD".
std::string allow_value(const std::vector<HttpVerb>& methods) {
  std::string out;
  for (const auto m : methods) {
    if (!out.empty()) out += ',';
    out += method_text(m);
  }
  return out;
}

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

// Matches on the path alone, so query and fragment never affect route choice.
std::function<bool(std::string_view)> exact_path(std::string path) {
  return [path = std::move(path)](std::string_view target) { return target_path(target) == path; };
}

std::optional<std::string_view> Exchange::field(std::string_view name) const {
  const auto& req = parser_.get();
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return it->value();
}

bool Exchange::expects_continue() const {
  const auto v = field("Expect");
  return v && iequals_ascii(trim_ascii(*v), "100-continue");
}

Task<beast::error_code> Exchange::read_some_body() {
  auto [ec, n] = co_await io_.timed(http::async_read_some(io_.socket(), buffer_, parser_, as_result));
  (void)n;
  co_return ec;
}

Task<beast::error_code> Exchange::read_body(uint64_t limit) {
  parser_.body_limit(limit);
  // The body time limit covers the whole loop, not each read.
  if (limits_.body) io_.expires_after(*limits_.body);
  beast::error_code ec;
  while (!ec && !parser_.is_done()) ec = co_await read_some_body();
  co_return ec;
}

Task<beast::error_code> Exchange::drop_body(std::optional<uint64_t> limit) {
  if (limit) parser_.body_limit(*limit);
  if (limits_.body) io_.expires_after(*limits_.body);
  beast::error_code ec;
  while (!ec && !parser_.is_done()) {
    ec = co_await read_some_body();
    // Clearing after each read keeps a dropped body from growing in memory.
    parser_.get().body().clear();
  }
  co_return ec;
}

// Returns false, so the connection closes, when the client waits for 100 Continue or announces
// more than dropped_body_bytes; otherwise it drains up to that limit.
Task<bool> Exchange::drop_unread() {
  if (parser_.is_done()) co_return true;
  const uint64_t limit = limits_.dropped_body_bytes;
  if (expects_continue()) co_return false;  // the client waits for our word
  if (const auto len = content_length(); len && *len > limit) co_return false;
  co_return !co_await drop_body(limit);
}

// Writes an interim 100 head in the request's version; a write error is not reported.
Task<void> Exchange::send_continue() {
  Response cont;
  cont.status = 100;
  std::string wire;
  append_wire(wire, cont, parser_.get().version(), ConnectionField::None, false);
  co_await io_.timed(asio::async_write(io_.socket(), asio::buffer(wire), as_result));
}

Task<Status> serve_http(tcp::acceptor acceptor, std::shared_ptr<const HttpSite> site) {
  for (;;) {
    // No strand: a connection's one coroutine never runs beside itself.
    auto [aec, socket] = co_await acceptor.async_accept(io(), as_result);
    if (aec) {
      // A closed acceptor or an aborted accept ends serving with the error; other errors wait
      // DESCRIPTOR_BACKOFF and then retry.
      if (!acceptor.is_open() || aec == asio::error::operation_aborted) co_return Error(aec.message());
      // Out of descriptors or a connection gone before it was taken: the
      // waiting ones stay queued, the ones being served go on.
      co_await sleep_for(DESCRIPTOR_BACKOFF);
      continue;
    }
    beast::error_code ignored;
    // A failure to set no-delay is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn_ex = socket.get_executor();
    // Each connection runs detached on its socket's executor, and keeps the site alive through its
    // own shared pointer.
    asio::co_spawn(conn_ex, serve_connection(std::move(socket), site), asio::detached);
  }
}

}  // namespace kc
