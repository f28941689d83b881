#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>

#include "bridge/body.hpp"
#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"
#include "bridge/origins.hpp"
#include "bridge/page.hpp"
#include "bridge/policy.hpp"
#include "bridge/server.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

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
constexpr uint32_t HEADER_LIMIT = 64 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How often a connection's time limit is looked at: a limit may be passed by
// up to this much.
constexpr auto DEADLINE_TICK = 1s;

// A connection's socket runs on the io_context's own executor: no strand, as
// one coroutine does all its reads and writes one after another, and no
// type-erased executor to copy for every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;

// One connection: its socket and the time limit of the wait on it in
// progress. Setting the limit is a plain store, not a timer operation per read
// and write: a timer looks at it once a tick and, once it has passed, shuts the
// socket down, which ends the wait in progress. The timer runs beside the
// connection's coroutine, maybe on another thread: the lock keeps it from the
// descriptor once the coroutine has closed it.
struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  Socket socket;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer;  // under `lock`
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> timed_out{false};
  std::mutex lock;
  bool closed = false;  // under `lock`
};

// A time limit that counts while the socket is waited on (a whole request
// head, a body, an answer), not while the request is being handled.
class TimeLimit {
 public:
  TimeLimit(Connection& conn, Clock::duration limit) : conn_(conn) {
    conn_.deadline.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  ~TimeLimit() { conn_.deadline.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  Connection& conn_;
};

void enforce_deadline(const std::shared_ptr<Connection>& conn) {
  const std::lock_guard held(conn->lock);
  if (conn->closed) return;
  conn->timer.expires_after(DEADLINE_TICK);
  conn->timer.async_wait([conn](beast::error_code ec) {
    if (ec) return;  // the connection is over
    {
      const std::lock_guard held(conn->lock);
      if (conn->closed) return;
      if (Clock::now().time_since_epoch().count() >= conn->deadline.load(std::memory_order_relaxed)) {
        conn->timed_out = true;
        // Touches the descriptor only, which the lock keeps open.
        beast::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
    }
    enforce_deadline(conn);
  });
}

// Memory for the header fields of one request, from a block the connection
// keeps and takes back whole before the next request; the heap serves what
// does not fit. Most heads need no allocation at all then.
class FieldArena {
 public:
  void* allocate(size_t bytes, size_t align) {
    const size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at + bytes <= sizeof(block_)) {
      used_ = at + bytes;
      return block_ + at;
    }
    return ::operator new(bytes);
  }
  void deallocate(void* p) {
    const auto at = reinterpret_cast<uintptr_t>(p), first = reinterpret_cast<uintptr_t>(block_);
    if (at < first || at >= first + sizeof(block_)) ::operator delete(p);
  }
  // Only once nothing of the block is in use.
  void reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) unsigned char block_[2048];
  size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;

  explicit ArenaAllocator(FieldArena& a) : arena(&a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}  // implicit: containers rebind it
  T* allocate(size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) { arena->deallocate(p); }
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena == b.arena; }

  FieldArena* arena;
};

using Parser = http::request_parser<http::string_body, ArenaAllocator<char>>;
using Request = Parser::value_type;

// The last answer a connection's request head alone decided, as it went out,
// and the head's bytes. Such an answer follows from those bytes only, so a
// client that sends the same request again (a page polling /hello) gets the
// same bytes without parsing and deciding anew.
struct Repeat {
  // Kept only while small: a connection holds little, and page files are
  // not repeated.
  static constexpr size_t MAX_HEAD = 2048;
  static constexpr size_t MAX_BODY = 2048;

  std::string head;  // the whole request, head and no body
  std::string wire;  // the answer; empty while there is none to repeat
  // Of the request being read: the buffer started with `head` (nothing was
  // parsed), or `head` now holds this request's head (`wire` is cleared).
  bool hit = false;
  bool fresh = false;

  bool matches(const beast::flat_buffer& buffer) const {
    return !wire.empty() && buffer.size() >= head.size() &&
           std::memcmp(buffer.data().data(), head.data(), head.size()) == 0;
  }
};

// Beast's own reading loop without its layers of composed operations: feeds
// the parser from the buffer and the buffer from the socket until the parser
// has the whole head (`head_only`) or the whole message. The error of the
// socket or of the parser; end_of_stream when the peer closed between
// messages; timeout when the time limit passed. With `repeat`, reading the
// head stops early, nothing parsed, once the buffer starts with the head of
// the answer to repeat.
Task<beast::error_code> read_request(Connection& conn, beast::flat_buffer& buffer, Parser& parser, bool head_only,
                                     Clock::duration limit, Repeat* repeat = nullptr) {
  const TimeLimit within(conn, limit);
  beast::error_code ec;
  if (repeat) repeat->hit = repeat->fresh = false;
  bool took_some = false;  // of this message's bytes
  while (!(head_only ? parser.is_header_done() : parser.is_done())) {
    if (buffer.size() > 0) {
      if (repeat && !took_some && repeat->matches(buffer)) {
        repeat->hit = true;
        co_return ec;
      }
      const size_t used = parser.put(buffer.data(), ec);
      if (repeat && !took_some && parser.is_header_done() && used <= Repeat::MAX_HEAD) {
        repeat->head.assign(static_cast<const char*>(buffer.data().data()), used);
        repeat->wire.clear();
        repeat->fresh = true;
      }
      took_some = took_some || used > 0;
      buffer.consume(used);
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    auto [rec, n] =
        co_await conn.socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), tuple_awaitable);
    if (conn.timed_out) co_return beast::error::timeout;
    buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);  // done now, unless this is an error
      co_return ec;
    }
    if (rec) co_return rec;
  }
  co_return ec;
}

// A response, and whether the connection must close after it because a body
// nobody read may still be on its way.
struct Answer {
  Response response;
  bool close = false;
};

Task<bool> read_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser, beast::error_code& ec) {
  parser.body_limit(MAX_BODY_BYTES);
  ec = co_await read_request(conn, buffer, parser, false, BODY_TIMEOUT);
  co_return !ec;
}

bool expects_continue(const Request& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && iequals_ascii(trim_ascii(it->value()), "100-continue");
}

// Sends `wire` whole within the write time limit. Most answers fit the
// socket's send buffer and go out at once, without a wait.
Task<void> write_wire(Connection& conn, const std::string& wire, beast::error_code& ec) {
  size_t sent = conn.socket.write_some(asio::buffer(wire), ec);  // the socket does not block
  if (ec == asio::error::would_block) {
    sent = 0;
    ec = {};
  }
  if (!ec && sent < wire.size()) {
    const TimeLimit within(conn, WRITE_TIMEOUT);
    auto [e, n] = co_await asio::async_write(conn.socket, asio::buffer(wire) + sent, tuple_awaitable);
    (void)n;
    ec = e;
  }
  if (conn.timed_out) ec = beast::error::timeout;
}

Task<void> write_response(Connection& conn, const Response& res, unsigned version, bool head, bool keep_alive,
                          beast::error_code& ec) {
  const std::string wire = serialize_response(res, version, head, keep_alive);
  co_await write_wire(conn, wire, ec);
}

Task<void> send_continue(Connection& conn, unsigned version) {
  Response cont;
  cont.status = 100;
  beast::error_code ignored;
  // An interim answer has no Connection field in either version.
  co_await write_response(conn, cont, version, false, version == 11, ignored);
}

// Reads and drops a body nobody needs, so the connection can serve the next
// request; false when that is not possible and the connection must close.
Task<bool> discard_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return true;
  if (expects_continue(parser.get())) co_return false;  // the client waits for our word
  const auto len = parser.content_length();
  if (len && *len > MAX_BODY_BYTES) co_return false;
  beast::error_code ec;
  const bool ok = co_await read_body(conn, buffer, parser, ec);
  parser.get().body().clear();
  co_return ok;
}

// The request's fields into `headers`, reusing the strings it holds from the
// connection's previous request.
void read_headers(const Request& req, Headers& headers) {
  size_t n = 0;
  const auto put = [&](std::string_view name, std::string_view value) {
    if (n == headers.size()) {
      headers.emplace_back(name, value);
    } else {
      headers[n].first.assign(name);
      headers[n].second.assign(value);
    }
    ++n;
  };
  for (const auto& f : req) put(f.name_string(), f.value());
  if (auto authority = target_authority(req.target())) put("host", *authority);
  headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(n), headers.end());
}

// What the request head alone decides: the Host check, and the routes that
// read no body and wait for nothing. Nothing for the device list and for the
// JSON body routes.
std::optional<Response> answer_from_head(const Request& req, const Headers& headers, bool serve_page) {
  // Before anything else: a page on a foreign host name gets nothing, not
  // even an error of the router or of the body reader.
  if (auto refusal = check_host(headers)) return refusal;
  const std::string_view path = target_path(req.target());
  const Route route = route_of(path);
  const http::verb method = req.method();
  const bool get_like = method == http::verb::get || method == http::verb::head;
  if (route == Route::None) {
    const PageFile* file = serve_page ? page_file(path) : nullptr;
    return file ? page_reply(*file, get_like) : empty_reply(404);
  }
  if (method == http::verb::options) return handle_preflight(headers);
  if (route == Route::Hello && get_like) return handle_hello(headers);
  if ((route == Route::Devices && get_like) ||
      ((route == Route::Play || route == Route::Control) && method == http::verb::post))
    return std::nullopt;
  return method_not_allowed(route);
}

Task<Answer> answer(Connection& conn, beast::flat_buffer& buffer, Parser& parser, const Headers& headers,
                    const std::shared_ptr<BridgeState>& state) {
  auto& req = parser.get();
  if (auto r = answer_from_head(req, headers, state->serve_page)) {
    // Nothing here reads the body; drop it so the connection can go on.
    const bool ok = co_await discard_body(conn, buffer, parser);
    co_return Answer{std::move(*r), !ok};
  }
  const Route route = route_of(target_path(req.target()));
  if (route == Route::Devices) {
    const bool ok = co_await discard_body(conn, buffer, parser);
    Response listed = co_await handle_devices(headers, state);
    co_return Answer{std::move(listed), !ok};
  }

  // POST /play or /control: the JSON body reader.
  if (!json_content_type(headers)) {
    const bool ok = co_await discard_body(conn, buffer, parser);
    co_return Answer{rejection_reply(content_type_rejection()), !ok};
  }
  if (const auto len = parser.content_length(); len && *len > MAX_BODY_BYTES)
    co_return Answer{rejection_reply(too_large_rejection()), true};
  if (!parser.is_done() && expects_continue(req)) co_await send_continue(conn, req.version());
  if (!parser.is_done()) {
    beast::error_code ec;
    if (!co_await read_body(conn, buffer, parser, ec)) {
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

// Stops sending, then reads what the client still sends for a moment, so the
// answer is not lost to a reset caused by unread bytes.
Task<void> close_gracefully(Connection& conn) {
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const TimeLimit within(conn, LINGER_TIMEOUT);
  char scratch[16 * 1024];
  uint64_t total = 0;
  while (total < LINGER_BYTES) {
    auto [e, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (e) break;
    total += n;
  }
}

Task<void> serve_requests(Connection& conn, const std::shared_ptr<BridgeState>& state) {
  beast::flat_buffer buffer;
  Repeat repeat;
  Headers headers;
  FieldArena arena;
  for (;;) {
    arena.reset();  // the previous request's parser is gone
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(arena)));
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // checked after routing, so 404/405/415 come first
    const beast::error_code ec = co_await read_request(conn, buffer, parser, true, IDLE_TIMEOUT, &repeat);
    if (repeat.hit) {
      buffer.consume(repeat.head.size());
      beast::error_code wec;
      co_await write_wire(conn, repeat.wire, wec);
      if (wec) co_return;
      continue;
    }
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        co_return;
      }
      beast::error_code ignored;
      const Response bad = ec == http::error::header_limit ? empty_reply(431) : empty_reply(400);
      co_await write_response(conn, bad, 11, false, false, ignored);
      co_await close_gracefully(conn);
      co_return;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    if (version != 10 && version != 11) co_return;  // HTTP/2 prefaces and the like are not served
    const bool head = req.method() == http::verb::head;
    const bool wants_keep_alive = req.keep_alive();

    Answer a;
    bool from_head = false;  // decided by the head alone, so the same head gets the same answer
    try {
      read_headers(req, headers);
      // Most requests are answered from the head alone: no coroutine frame
      // for them (the answer coroutine's is too large for Asio's recycling).
      std::optional<Response> at_once;
      if (parser.is_done()) at_once = answer_from_head(req, headers, state->serve_page);
      if (at_once) {
        a.response = std::move(*at_once);
        from_head = true;
      } else {
        a = co_await answer(conn, buffer, parser, headers, state);
      }
    } catch (const std::exception&) {
      a = Answer{text_reply(500, "internal error"), true};
    }
    if (conn.timed_out) co_return;
    const bool keep = wants_keep_alive && !a.close;
    beast::error_code wec;
    if (from_head && keep && repeat.fresh && a.response.body.size() <= Repeat::MAX_BODY) {
      append_response(repeat.wire, a.response, version, head, keep);
      co_await write_wire(conn, repeat.wire, wec);
    } else {
      co_await write_response(conn, a.response, version, head, keep, wec);
    }
    if (wec) co_return;
    if (!keep) {
      co_await close_gracefully(conn);
      co_return;
    }
  }
}

Task<void> serve_connection(Socket socket, std::shared_ptr<BridgeState> state) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  enforce_deadline(conn);
  // However serving ends, the socket and its timer end with it.
  struct Closer {
    Connection& conn;
    ~Closer() {
      const std::lock_guard held(conn.lock);
      conn.closed = true;
      beast::error_code ignored;
      conn.socket.close(ignored);
      conn.timer.cancel();
    }
  } closer{*conn};
  co_await serve_requests(*conn, state);
}

std::string_view trim_spaces_and_tabs(std::string_view v) {
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void append_response(std::string& out, const Response& res, unsigned version, bool head, bool keep_alive) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  const bool sized = res.status >= 200 && res.status != 204 && res.status != 304;
  const std::string length = sized ? std::to_string(res.body.size()) : std::string();
  size_t size = 64 + reason.size() + length.size() + (head ? 0 : res.body.size());
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;

  out.reserve(out.size() + size);
  out += "HTTP/1.";
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + res.status / 100 % 10);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  const auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += trim_spaces_and_tabs(value);
    out += "\r\n";
  };
  for (const auto& [name, value] : res.headers) field(name, value);
  if (sized) field("content-length", length);
  // The server alone speaks of the connection: no answer carries the field.
  if (version == 11 && !keep_alive) field("Connection", "close");
  if (version == 10 && keep_alive) field("Connection", "keep-alive");
  out += "\r\n";
  if (!head) out += res.body;
}

std::string serialize_response(const Response& res, unsigned version, bool head, bool keep_alive) {
  std::string out;
  append_response(out, res, version, head, keep_alive);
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

Route route_of(std::string_view path) {
  if (path == "/hello") return Route::Hello;
  if (path == "/devices") return Route::Devices;
  if (path == "/play") return Route::Play;
  if (path == "/control") return Route::Control;
  return Route::None;
}

Response method_not_allowed(Route route) {
  Response r = empty_reply(405);
  r.headers.emplace_back("allow",
                         route == Route::Hello || route == Route::Devices ? "GET,HEAD,OPTIONS" : "POST,OPTIONS");
  return r;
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
    auto [aec, socket] = co_await acceptor.async_accept(io(), tuple_awaitable);
    if (aec) {
      if (!acceptor.is_open() || aec == asio::error::operation_aborted) co_return Error(aec.message());
      // Out of descriptors or a connection gone before it was taken: keep
      // serving the others.
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(std::move(socket), state), asio::detached);
  }
}

Task<Status> run_bridge(BridgeOptions options) {
  const uint16_t port = options.port;
  if (auto written = write_stdout(bridge_banner()); !written) co_return written;
  auto state = std::make_shared<BridgeState>();
  state->backend = network_backend();
  state->serve_page = options.serve_page;
  std::function<Status(uint16_t)> on_listening;
  // Printed once the port is bound: "--port 0" is only known then.
  if (state->serve_page) on_listening = [](uint16_t bound) { return write_stdout(page_line(bound)); };
  co_return co_await serve_bridge(port, std::move(state), std::move(on_listening));
}

}  // namespace kc
