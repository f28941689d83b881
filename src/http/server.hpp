#pragma once
// The program's one HTTP/1 server, shared by the file share and the bridge:
// an accept loop, one coroutine per connection, time limits on the
// connection's socket operations, keep-alive, a route table and one hook
// before routing. What a site serves and how its answers look is plugged in
// (`HttpSite`).
//
// Threads: a connection runs on no strand, which would cost every operation
// a hand-off between threads. Its one coroutine may resume on any runtime
// thread, but it has only one operation under way at a time, so its socket,
// buffer, parser and the handler serving it are used by one thread at a time,
// in turn. Beside it runs only the time limit's timer handler, which shares
// nothing with the coroutine but what `TimedSocket` guards (see there). Work
// that a handler runs side by side (Asio's `||` and `&&`) runs on the plain
// executor too, so it must guard what its branches share.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "http/timed_socket.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpVerb = boost::beast::http::verb;

// The path of a request target (origin-form or absolute-form), without query.
std::string_view target_path(std::string_view target);
// The authority of an absolute-form target ("http://host:port/..."), which
// stands in for the Host header.
std::optional<std::string_view> target_authority(std::string_view target);

struct HttpLimits {
  std::chrono::seconds head;  // the request head, counted from the end of the previous answer
  // The body once the head is in; none: the head's time limit goes on.
  std::optional<std::chrono::seconds> body;
  std::optional<std::chrono::seconds> write;  // an answer; none: no limit
  std::chrono::seconds linger{0};             // reading leftovers before closing; 0: none
  uint64_t linger_bytes = 0;
  uint32_t head_bytes = 64 * 1024;
  // A body no handler reads is dropped: before routing, whatever its size,
  // when `drop_body_first`; else once the answer is made, when it is at most
  // `dropped_body_bytes` and its client does not wait for "100 Continue"
  // (otherwise the connection closes after the answer).
  bool drop_body_first = false;
  uint64_t dropped_body_bytes = 0;
};

// One request on its connection, as a handler sees it: the head, and the
// body still on its way, which the handler reads, drops or leaves. A body
// left unread ends the connection after the answer.
class Exchange {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  Exchange(TimedSocket& io, boost::beast::flat_buffer& buffer, Parser& parser, const HttpLimits& limits)
      : io_(io), buffer_(buffer), parser_(parser), limits_(limits) {}

  HttpRequest& request() { return parser_.get(); }
  const HttpRequest& request() const { return parser_.get(); }
  // The field of that name (ASCII case ignored), if any.
  std::optional<std::string_view> field(std::string_view name) const;
  bool body_done() const { return parser_.is_done(); }
  std::optional<uint64_t> content_length() const {
    const auto len = parser_.content_length();
    return len ? std::optional<uint64_t>(*len) : std::nullopt;
  }
  bool expects_continue() const;

  // Reads the whole body into request().body(), at most `limit` bytes: the
  // stream's error, the parser's (body_limit) or timeout.
  Task<boost::beast::error_code> read_body(uint64_t limit);
  // Reads and drops the body, at most `limit` bytes when given.
  Task<boost::beast::error_code> drop_body(std::optional<uint64_t> limit = std::nullopt);
  // Drops a body nobody reads as the site's limits allow, so the connection
  // can serve the next request; false when it must close instead.
  Task<bool> drop_unread();
  // "100 Continue", for a client that waits for it before its body.
  Task<void> send_continue();

 private:
  Task<boost::beast::error_code> read_some_body();

  TimedSocket& io_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  const HttpLimits& limits_;
};

// An answer, and what follows its head on the wire when the body is not in
// the answer itself (a file).
struct Reply {
  Response response;
  // Writes the rest of the body; false when the connection or the source
  // failed (the answer is then cut short and the connection dropped).
  std::function<Task<bool>(boost::asio::ip::tcp::socket&)> rest;
  bool close = false;  // the connection ends after this answer
};

using HttpHandler = std::function<Task<Reply>(Exchange&)>;

// A route: the request targets it takes, the methods it serves, its handler.
struct HttpRoute {
  std::function<bool(std::string_view target)> takes;
  std::vector<HttpVerb> methods;
  HttpHandler handler;
};

// The methods as an Allow field lists them: "GET,HEAD".
std::string allow_value(const std::vector<HttpVerb>& methods);

// Takes the path (without query) `path` exactly.
std::function<bool(std::string_view)> exact_path(std::string path);

// What a site plugs into the server. Every answer comes from the site,
// complete but for its Connection field.
struct HttpSite {
  HttpLimits limits;
  std::vector<HttpRoute> routes;  // the first that takes the target serves it
  // Runs first for every request; an answer ends the request there.
  std::function<std::optional<Response>(const HttpRequest&)> before_routing;
  // For a target no route takes.
  HttpHandler not_found;
  // For a method the route does not serve; `allow` lists its methods ("GET,HEAD").
  std::function<Response(std::string_view allow)> not_allowed;
  // For a request head that cannot be read, given the error and the bytes
  // received; none closes the connection without an answer.
  std::function<std::optional<Response>(boost::beast::error_code, std::string_view received)> unreadable;
  // For a handler that threw; none drops the connection.
  std::optional<Response> internal_error;
  // "Connection: close" in answers to HTTP/1.0 as well.
  bool close_on_http10 = false;
};

// Serves every connection the acceptor (listening, from platform's
// listen_tcp) takes with `site` until the acceptor
// closes; then its error. Out of descriptors it waits and goes on.
Task<Status> serve_http(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const HttpSite> site);

}  // namespace kc
