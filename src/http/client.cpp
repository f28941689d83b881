/*
 * An HTTP/1.1 client over Boost.Beast and Asio. HttpClient::send checks the URL and runs perform
 * on a new strand, where the Exchange races the settings' time limit. Exchange::run finds a route
 * (TLS, host, port, proxy from the environment), reuses or opens a connection, writes head and
 * body in one go, skips informational answers, follows up to ten redirects and then reads the body
 * through KeptBody, which decodes content codings and stops at the caller's limit. Each client
 * owns one HttpConnections holding at most one idle connection under a mutex. A failure before the
 * final head is an Error with causes; a body failure after it is reported inside the response.
 */
#include "http/client.hpp"

#include <cstdlib>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/content_coding.hpp"
#include "http/proxy.hpp"
#include "platform/tcp_connect.hpp"
#include "text/text.hpp"
#include "platform/tls_stream.hpp"
#include "text/url.hpp"

namespace kc {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Case-insensitive; the first matching field wins, so a repeated header gives only its first
  // value.
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Hops that are followed; the answer that would be the eleventh redirect fails the request.
constexpr int MAX_REDIRECTS = 10;
// The whole head of an answer, status line and fields.
constexpr uint32_t HEAD_LIMIT = 256 * 1024;
// What each socket read asks for, and also the slack past HEAD_LIMIT that read allows its buffer.
constexpr size_t READ_CHUNK = 64 * 1024;
// A redirect's own body is read past only when it is this small; a larger
// one costs its connection instead.
constexpr uint64_t REDIRECT_BODY_LIMIT = 64 * 1024;

// The first line of every request error; the specific causes follow in the Error's list.
std::string send_failure(const std::string& url) { return "error sending request for url (" + url + ")"; }

std::string size_text(size_t bytes) {
  // Picks the largest exact unit: 8388608 gives "8 MiB", 65536 gives "64 KiB", 1536 stays "1536
  // bytes".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string time_text(std::chrono::milliseconds limit) {
  // 8000 ms prints "8 s"; 8500 ms stays "8500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// An answer body as decoded, given up at its limit. Beast hands it the bytes
// of the body with the transfer coding already taken off.
struct KeptBody {
  // limit is set by run or leave_redirect before the body is read; decoder is null when bytes are
  // kept as they come.
  struct value_type {
    std::string bytes;
    size_t limit = 0;
    std::unique_ptr<ContentDecoder> decoder;
    std::optional<std::string> failure;  // why the reader gave up
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      // Presizes only without a decoder, since decoded size differs from the declared length;
      // capped at limit + 1 so a huge Content-Length reserves no huge buffer.
      if (length && !body_.decoder) grow(static_cast<size_t>(std::min<uint64_t>(*length, body_.limit + 1)));
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t used = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view piece(static_cast<const char*>(b.data()), b.size());
        // raw_ counts bytes before decoding, so a coded body whose wire size passes the limit
        // fails even if it would decode smaller.
        raw_ += piece.size();
        if (body_.decoder) {
          if (auto st = body_.decoder->write(piece, body_.bytes, body_.limit); !st) {
            fail(st.error().message, ec);
            return used;
          }
        } else {
          // Keeps at most limit + 1 bytes in total: with limit 10 and 8 held, a 5-byte piece keeps
          // 3, reaching 11, which the check below rejects.
          const auto kept = piece.substr(0, body_.limit + 1 - std::min(body_.bytes.size(), body_.limit + 1));
          grow(body_.bytes.size() + kept.size());
          body_.bytes.append(kept);
        }
        if (raw_ > body_.limit || body_.bytes.size() > body_.limit) {
          fail("the body is larger than " + size_text(body_.limit), ec);
          return used;
        }
        // A piece counts as used only once it has passed every check.
        used += piece.size();
      }
      return used;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      // Without a decoder there is nothing to flush.
      if (!body_.decoder) return;
      // The decoder's finish reports a coded stream that ended too early.
      if (auto st = body_.decoder->finish(); !st) fail(st.error().message, ec);
    }

   private:
    // Doubles as strings do, but never past the limit: a body at its limit
    // then holds no more than the limit's worth, and copies one half of it.
    void grow(size_t needed) {
      std::string& b = body_.bytes;
      if (needed <= b.capacity()) return;
      // Example: limit 100 and capacity 60 would double to 120, so 101 is reserved instead.
      const size_t doubled = 2 * b.capacity() >= body_.limit ? body_.limit + 1 : 2 * b.capacity();
      b.reserve(std::max(needed, doubled));
    }

    void fail(std::string why, beast::error_code& ec) {
      body_.failure = std::move(why);
      // body_limit is the code Connection::failure maps back to Kind::Body, using the stored
      // reason.
      ec = http::error::body_limit;
    }

    value_type& body_;
    // Bytes received for this body, counted before decoding.
    uint64_t raw_ = 0;
  };
};

using Parser = http::response_parser<KeptBody>;

// Why reading an answer stopped short.
struct ReadFailure {
  enum class Kind {
    Closed,   // the peer ended the stream
    Broken,   // the connection failed (`detail`: the system's text)
    Invalid,  // no HTTP (`detail`: the parser's text)
    Body,     // the body reader gave up (`detail`: why)
  };
  Kind kind = Kind::Closed;
  std::string detail;
  // Chooses between "closed without answering" and "in the middle of its answer".
  bool received = false;  // whether any byte of the answer came
};

}  // namespace

// The connection a client keeps between its requests.
struct HttpConnections {
  // Where a connection leads; a connection serves only requests of its route.
  struct Route {
    bool tls = false;
    std::string host;  // a name or an IP literal (IPv6 without brackets)
    uint16_t port = 0;
    std::optional<HttpProxy> proxy;

    // Equality includes the proxy, so a change in proxy settings between requests means a new
    // connection.
    bool operator==(const Route&) const = default;
  };

  struct Connection;

  // Guards only idle: each send runs on its own strand, so a client's exchanges can touch the pool
  // at once.
  std::mutex mutex;
  std::unique_ptr<Connection> idle;

  // The idle connection when it leads along `route` and is still usable.
  // Any other is closed first: a client holds one connection at a time.
  std::unique_ptr<Connection> take(const Route& route);
  void keep(std::unique_ptr<Connection> connection);
};

// One connection: TCP, or TLS over it. Bytes read past an answer wait in
// `buffer`.
struct HttpConnections::Connection {
  Route route;
  // Starts as a plain socket; open puts a TlsStream in its place only after the handshake.
  std::variant<tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;

  Connection(Route r, tcp::socket s) : route(std::move(r)), stream(std::move(s)) {}

  tcp::socket& socket() {
    // The TCP socket under either kind, for the idle check.
    if (auto* s = std::get_if<tcp::socket>(&stream)) return *s;
    return std::get<TlsStream>(stream).socket();
  }

  // At least one byte, or 0 at the end of the stream.
  Task<Result<size_t>> read_some(asio::mutable_buffer b) {
    if (auto* tls = std::get_if<TlsStream>(&stream)) co_return co_await tls->read_some(b);
    auto [ec, n] = co_await std::get<tcp::socket>(stream).async_read_some(b, as_result);
    // A read that got bytes succeeds even if an error came with them; EOF with nothing read is the
    // end-of-stream 0.
    if (n > 0) co_return n;
    if (ec == asio::error::eof) co_return size_t{0};
    co_return Error(ec.message());
  }

  Task<Status> write(std::string_view bytes) {
    if (auto* tls = std::get_if<TlsStream>(&stream)) co_return co_await tls->write(asio::buffer(bytes));
    auto [ec, n] = co_await asio::async_write(std::get<tcp::socket>(stream), asio::buffer(bytes), as_result);
    if (ec) co_return Error(ec.message());
    co_return Ok{};
  }

  // Whether an idle connection may carry another request: still open, and
  // the server has sent nothing since its last answer (a close on its way,
  // or stray bytes).
  bool still_idle() {
    // Leftover bytes mean the server sent something unasked, so the connection is not reused.
    if (buffer.size() > 0) return false;
    tcp::socket& s = socket();
    char byte = 0;
    boost::system::error_code ec;
    // A non-blocking peek: only would_block means open and silent; data, EOF or any error all
    // refuse reuse.
    s.non_blocking(true, ec);
    if (ec) return false;
    s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    boost::system::error_code ignored;
    // Blocking mode is put back whether or not the peek failed.
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block;
  }

  // Reads into `parser` until its head (`head_only`) or the whole message is
  // in.
  Task<Result<void, ReadFailure>> read(Parser& parser, bool head_only) {
    // Bytes left over from the previous answer count as received.
    bool received = buffer.size() > 0;
    auto complete = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
    for (;;) {
      // Buffered bytes are fed first; they may have come in with the previous answer.
      while (buffer.size() > 0 && !complete()) {
        beast::error_code ec;
        const size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // need_more means the parser wants more bytes than the buffer holds.
        if (ec == http::error::need_more) break;
        if (ec) co_return failure(parser, ec, received);
        // A put that takes nothing without an error also needs more bytes.
        if (used == 0) break;
      }
      if (complete()) co_return Ok{};
      // Bytes the parser keeps refusing pile up; past HEAD_LIMIT plus one chunk the answer is
      // dropped as invalid.
      if (buffer.size() >= HEAD_LIMIT + READ_CHUNK)  // a chunk header that never ends
        co_return ReadFailure{ReadFailure::Kind::Invalid, "chunk header too long", received};
      auto n = co_await read_some(buffer.prepare(READ_CHUNK));
      if (!n) co_return ReadFailure{ReadFailure::Kind::Broken, n.error().message, received};
      if (*n == 0) {
        // Only a body that runs to the end of the stream ends well here.
        if (!parser.is_header_done()) co_return ReadFailure{ReadFailure::Kind::Closed, {}, received};
        beast::error_code ec;
        // For a body with a length or chunks that is not finished, put_eof reports
        // partial_message, which failure maps to Closed.
        parser.put_eof(ec);
        if (ec) co_return failure(parser, ec, received);
        co_return Ok{};
      }
      buffer.commit(*n);
      received = true;
    }
  }

 private:
  static ReadFailure failure(Parser& parser, const beast::error_code& ec, bool received) {
    // Body only when the body reader left a reason; every other code but partial_message becomes
    // Invalid with Beast's text.
    if (ec == http::error::body_limit && parser.get().body().failure)
      return ReadFailure{ReadFailure::Kind::Body, *parser.get().body().failure, received};
    if (ec == http::error::partial_message) return ReadFailure{ReadFailure::Kind::Closed, {}, received};
    return ReadFailure{ReadFailure::Kind::Invalid, ec.message(), received};
  }
};

std::unique_ptr<HttpConnections::Connection> HttpConnections::take(const Route& route) {
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mutex);
    // The idle connection leaves the pool whatever happens; one that does not fit is destroyed
    // when found goes out of scope.
    found = std::move(idle);
  }
  if (found && found->route == route && found->still_idle()) return found;
  return nullptr;
}

void HttpConnections::keep(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> older;
  std::lock_guard lock(mutex);
  // older takes the replaced connection so it is destroyed after the lock, declared later, has
  // been released.
  older = std::move(idle);
  idle = std::move(connection);
}

namespace {

using Connection = HttpConnections::Connection;
using Route = HttpConnections::Route;

// Only GET and HEAD may start on a reused connection.
bool idempotent(const std::string& method) { return method == "GET" || method == "HEAD"; }

// A header name must be visible ASCII without separators; an empty name fails.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set along with CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string without_brackets(std::string host) {
  // Host names may come in with IPv6 brackets; routes keep them bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string host_and_port(const Route& route) {
  // Brackets come back for a host with a colon: ::1 and port 443 give "[::1]:443".
  const bool v6 = route.host.find(':') != std::string::npos;
  return (v6 ? "[" + route.host + "]" : route.host) + ":" + std::to_string(route.port);
}

// Messages for a failure while waiting for a head; Invalid and Body share the generic text.
std::vector<std::string> head_failure(const ReadFailure& f) {
  switch (f.kind) {
    case ReadFailure::Kind::Closed:
      if (!f.received) return {"the server closed the connection without answering"};
      return {"the server closed the connection in the middle of its answer"};
    case ReadFailure::Kind::Broken: return {"the connection failed before the answer came", f.detail};
    case ReadFailure::Kind::Invalid:
    case ReadFailure::Kind::Body: break;
  }
  return {"invalid answer from the server", f.detail};
}

// Messages for a failure after the head; a Body failure's own reason is the only cause.
std::vector<std::string> body_failure(const ReadFailure& f) {
  switch (f.kind) {
    case ReadFailure::Kind::Closed: return {"the connection closed before the end of the body"};
    case ReadFailure::Kind::Broken: return {"the connection failed during the body", f.detail};
    case ReadFailure::Kind::Invalid: return {"invalid answer from the server", f.detail};
    case ReadFailure::Kind::Body: break;
  }
  return {f.detail};
}

Error body_error(std::vector<std::string> causes) { return Error("error decoding response body", std::move(causes)); }

Parser& fresh_parser(std::optional<Parser>& parser, bool head_request) {
  // A fresh parser for every answer, informational ones included, since a Beast parser reads one
  // message.
  parser.emplace();
  parser->header_limit(HEAD_LIMIT);
  // The limit is the body reader's, which knows it only once the head has
  // been decided on.
  parser->body_limit(boost::none);
  // skip(true) tells the parser a HEAD answer has no body, whatever its Content-Length.
  parser->skip(head_request);
  return *parser;
}

// Ends a connection nobody will use again, telling a TLS peer so.
Task<void> close(std::unique_ptr<Connection> connection) {
  if (!connection) co_return;
  // A plain TCP connection is simply closed when the pointer is destroyed.
  if (auto* tls = std::get_if<TlsStream>(&connection->stream)) co_await tls->close();
}

// One request, its redirects included, and what a time-out finds of it.
class Exchange {
 public:
  // settings_ is a reference; perform holds the settings for as long as the exchange lives.
  Exchange(std::shared_ptr<HttpConnections> pool, const HttpClientSettings& settings, HttpRequest request, Url url,
           std::optional<Clock::time_point> deadline)
      : pool_(std::move(pool)),
        settings_(settings),
        request_(std::move(request)),
        url_(std::move(url)),
        address_(url_.href()),
        deadline_(deadline) {}

  Task<Result<HttpResponse>> run();

  // What the request comes to when its time is up: no answer, or an answer
  // whose body failed.
  Result<HttpResponse> timed_out() {
    // The connection is dropped mid-transfer and never goes back to the pool.
    connection_.reset();
    std::vector<std::string> causes = timed_out_causes();
    // Before the final head there is no response to return, so the whole request fails.
    if (!final_head_) return failed(std::move(causes));
    response_.body.clear();
    response_.body_read = false;
    response_.body_error = body_error(std::move(causes));
    return std::move(response_);
  }

 private:
  Error failed(std::vector<std::string> causes) const { return Error(send_failure(address_), std::move(causes)); }
  bool past_deadline() const { return deadline_ && Clock::now() >= *deadline_; }
  // A caller that cancels a request without a time limit of its own sees it
  // time out too.
  std::vector<std::string> timed_out_causes() const {
    if (!settings_.timeout) return {"timed out"};
    return {"timed out after " + time_text(*settings_.timeout)};
  }

  Result<Route, std::vector<std::string>> route_for(const Url& url) const;
  Task<Result<std::unique_ptr<Connection>, std::vector<std::string>>> open(const Route& route);
  Task<Result<void, std::vector<std::string>>> tunnel(Connection& connection, const Route& route);
  std::optional<std::string> invalid_header() const;
  std::string request_head(const Route& route) const;
  Task<void> leave_redirect(Parser& parser);

  std::shared_ptr<HttpConnections> pool_;
  const HttpClientSettings& settings_;
  HttpRequest request_;
  Url url_;
  std::string address_;  // the address asked for, in every error
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<Connection> connection_;
  HttpResponse response_;
  bool final_head_ = false;
};

Result<Route, std::vector<std::string>> Exchange::route_for(const Url& url) const {
  Route route;
  route.tls = url.scheme == "https";
  route.host = without_brackets(url.hostname());
  // An explicit port wins, then the scheme's default, then 80.
  route.port = url.port.value_or(default_port(url.scheme).value_or(80));
  // The proxy is looked up from the environment on every hop, so a redirect to another host may
  // use another proxy or none.
  auto proxy = proxy_for(url, [](const char* name) -> const char* { return std::getenv(name); });
  if (!proxy) {
    std::vector<std::string> causes{proxy.error().message};
    // The proxy error's message and causes are flattened into one list.
    causes.insert(causes.end(), proxy.error().causes.begin(), proxy.error().causes.end());
    return causes;
  }
  route.proxy = std::move(*proxy);
  return route;
}

Task<Result<std::unique_ptr<Connection>, std::vector<std::string>>> Exchange::open(const Route& route) {
  // With a proxy the TCP connection goes to the proxy, while the route keeps naming the origin.
  const std::string host = route.proxy ? route.proxy->host : route.host;
  const uint16_t port = route.proxy ? route.proxy->port : route.port;
  const std::string what = route.proxy ? "proxy " : "";
  auto socket = co_await connect_tcp(host, port, deadline_);
  if (!socket) {
    const TcpConnectError& e = socket.error();
    switch (e.kind) {
      case TcpConnectError::Kind::NoAddress: {
        std::vector<std::string> causes{"could not resolve " + what + "host " + host};
        if (!e.detail.empty()) causes.push_back(e.detail);
        co_return causes;
      }
      case TcpConnectError::Kind::TimedOut: co_return timed_out_causes();
      case TcpConnectError::Kind::Failed: break;
    }
    // A throwaway route, only to format host and port with IPv6 brackets.
    Route target{false, host, port, std::nullopt};
    co_return std::vector<std::string>{"could not connect to " + what + host_and_port(target), e.detail};
  }
  // Requests go out in one write; Nagle would only hold them back.
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_unique<Connection>(route, std::move(*socket));
  // Plain http, proxied or not, needs nothing more.
  if (!route.tls) co_return connection;

  if (route.proxy) {
    // Through a proxy, TLS runs inside the CONNECT tunnel.
    if (auto st = co_await tunnel(*connection, route); !st) co_return std::move(st).error();
  }
  // The socket moves into the TLS stream; on a failed handshake the connection is simply dropped.
  TlsStream tls(std::move(connection->socket()), settings_.verify_tls ? TlsTrust::System : TlsTrust::AnyCertificate);
  // The handshake is given the origin host, not the proxy's.
  if (auto st = co_await tls.handshake(route.host, deadline_); !st) {
    // A handshake that fails once the deadline has passed is reported as a time-out.
    if (past_deadline()) co_return timed_out_causes();
    co_return std::vector<std::string>{"TLS handshake failed", st.error().message};
  }
  connection->stream = std::move(tls);
  co_return connection;
}

// An https request through a proxy: a CONNECT tunnel to the origin.
Task<Result<void, std::vector<std::string>>> Exchange::tunnel(Connection& connection, const Route& route) {
  const std::string authority = host_and_port(route);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!route.proxy->authorization.empty()) head += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  if (settings_.user_agent) head += "User-Agent: " + *settings_.user_agent + "\r\n";
  head += "\r\n";
  if (auto st = co_await connection.write(head); !st)
    co_return std::vector<std::string>{"could not send the request", st.error().message};
  std::optional<Parser> parser;
  // A tunnel's answer has no body to read: what follows it is the origin's.
  auto got = co_await connection.read(fresh_parser(parser, true), true);
  if (!got) {
    auto causes = head_failure(got.error());
    causes.insert(causes.begin(), "the proxy " + route.proxy->address + " did not open a tunnel");
    co_return causes;
  }
  // Any 2xx opens the tunnel; other statuses, 407 included, refuse it with their number and
  // phrase.
  const unsigned status = parser->get().result_int();
  if (status / 100 != 2)
    co_return std::vector<std::string>{"the proxy " + route.proxy->address + " refused a tunnel to " + authority +
                                       ": " + std::to_string(status) + " " + std::string(reason_phrase(status))};
  co_return Ok{};
}

// Checked once before anything is sent; a bad name, or a value with CR, LF or NUL, fails the whole
// request.
std::optional<std::string> Exchange::invalid_header() const {
  for (const auto& [name, value] : request_.headers)
    if (!is_token(name) || !is_field_value(value)) return "invalid header field " + name;
  if (settings_.user_agent && !is_field_value(*settings_.user_agent)) return std::string("invalid user agent");
  return std::nullopt;
}

std::string Exchange::request_head(const Route& route) const {
  // Only plain http through a proxy uses the absolute form; https travels through a tunnel in
  // origin form.
  const bool through_proxy = route.proxy && !route.tls;
  std::string target;
  if (through_proxy) {
    Url absolute = url_;
    // Fragments never go on the wire.
    absolute.fragment.reset();
    target = absolute.href();
  } else {
    target = url_.pathname() + url_.search();
  }
  std::string head = request_.method + " " + target + " HTTP/1.1\r\n";
  // A default is left out when the caller gives that field under any case; the caller's fields are
  // all appended after the defaults.
  auto given = [&](std::string_view name) {
    for (const auto& field : request_.headers)
      if (iequals_ascii(field.first, name)) return true;
    return false;
  };
  auto add = [&](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  if (!given("Host")) add("Host", url_.host_port());
  // Credentials in the URL become Basic authorization unless the caller set one.
  if ((!url_.username.empty() || !url_.password.empty()) && !given("Authorization"))
    add("Authorization", basic_authorization(url_.username, url_.password));
  if (through_proxy && !route.proxy->authorization.empty()) add("Proxy-Authorization", route.proxy->authorization);
  if (settings_.user_agent && !given("User-Agent")) add("User-Agent", *settings_.user_agent);
  if (!given("Accept")) add("Accept", "*/*");
  if (!given("Accept-Encoding")) add("Accept-Encoding", ACCEPTED_CODINGS);
  for (const auto& [name, value] : request_.headers) add(name, value);
  // An empty POST or PUT still gets "Content-Length: 0"; an empty GET gets none.
  if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT")
    add("Content-Length", std::to_string(request_.body.size()));
  head += "\r\n";
  return head;
}

// Reads past a redirect's small body so that its connection can carry the
// next hop; anything else costs the connection.
Task<void> Exchange::leave_redirect(Parser& parser) {
  bool drained = parser.is_done();
  if (!drained) {
    const auto length = parser.content_length();
    // Bodies of unknown length that are not chunked, and declared lengths over the limit, are not
    // read; the connection is closed instead.
    if ((length && *length <= REDIRECT_BODY_LIMIT) || parser.chunked()) {
      // The redirect's body is read under the small limit and then ignored.
      parser.get().body().limit = REDIRECT_BODY_LIMIT;
      parser.eager(true);
      drained = static_cast<bool>(co_await connection_->read(parser, false));
    }
  }
  // Only a fully read redirect on a keep-alive connection goes back to the pool, where the next
  // hop's take can find it.
  if (drained && parser.keep_alive()) pool_->keep(std::move(connection_));
  else co_await close(std::move(connection_));
}

Task<Result<HttpResponse>> Exchange::run() {
  // Checked before any route or connection work.
  if (auto bad = invalid_header()) co_return failed({std::move(*bad)});
  for (int redirects = 0;; ++redirects) {
    // The route is worked out anew each hop, since a redirect can change scheme, host or port.
    auto route = route_for(url_);
    if (!route) co_return failed(std::move(route).error());
    // A request that is not safe to repeat never starts on a connection an
    // earlier request left open, where it could meet a server's idle close.
    if (auto kept = pool_->take(*route); kept && idempotent(request_.method)) connection_ = std::move(kept);
    if (!connection_) {
      auto opened = co_await open(*route);
      if (!opened) co_return failed(std::move(opened).error());
      connection_ = std::move(*opened);
    }

    std::string bytes = request_head(*route);
    bytes += request_.body;
    if (auto st = co_await connection_->write(bytes); !st)
      co_return failed({"the connection failed while sending the request", st.error().message});

    // Informational answers (100, 103) come before the real one.
    std::optional<Parser> parser;
    for (;;) {
      // HEAD answers are parsed without a body.
      auto got = co_await connection_->read(fresh_parser(parser, request_.method == "HEAD"), true);
      if (!got) co_return failed(head_failure(got.error()));
      // 1xx answers repeat the loop with a fresh parser on the same connection.
      if (parser->get().result_int() / 100 != 1) break;
    }
    const auto& head = parser->get();
    const unsigned status = head.result_int();
    Headers fields;
    for (const auto& field : head) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));

    std::optional<std::string> location;
    for (const auto& [name, value] : fields)
      if (iequals_ascii(name, "Location")) {
        location = value;
        break;
      }
    // A 3xx without a Location, or with an empty one, is returned as the final answer.
    if (status / 100 == 3 && location && !location->empty()) {
      // redirects counts hops already followed, so ten are followed and the next fails.
      if (redirects == MAX_REDIRECTS)
        co_return failed({"too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")"});
      // A relative Location is resolved against the current URL.
      auto next = parse_url(*location, &url_);
      if (!next) co_return failed({"redirect to " + *location + " refused", next.error().message});
      if (next->scheme != "http" && next->scheme != "https")
        co_return failed({"redirect to " + next->href() + " refused", "URL scheme is not allowed"});
      // The current connection is kept or closed before the next hop's take looks for it.
      co_await leave_redirect(*parser);
      // What browsers do: a 303 is fetched with GET, and so is a POST sent
      // to 301 or 302.
      if ((status == 303 && request_.method != "HEAD") ||
          ((status == 301 || status == 302) && request_.method == "POST")) {
        request_.method = "GET";
        request_.body.clear();
      }
      url_ = std::move(*next);
      continue;
    }

    // From here a time-out returns this response with a body error instead of failing the request.
    final_head_ = true;
    response_.status = status;
    response_.final_url = url_.href();
    response_.headers = std::move(fields);
    // want_body lets the caller stop after the head; the unread rest makes the connection
    // unusable, so it is dropped.
    if (request_.want_body && !request_.want_body(response_)) {
      connection_.reset();  // the transfer ends here, whatever is left of it
      co_return std::move(response_);
    }
    // An unknown coding is reported in body_error; status and headers still come back.
    auto decoder = content_decoder(response_.header("Content-Encoding").value_or(""));
    if (!decoder) {
      connection_.reset();
      response_.body_error = body_error({decoder.error().message});
      co_return std::move(response_);
    }
    auto& body = parser->get().body();
    // The caller's limit applies to both raw and decoded bytes.
    body.limit = request_.body_limit;
    body.decoder = std::move(*decoder);
    // eager lets each put go on into the body rather than stopping after the head.
    parser->eager(true);
    if (auto got = co_await connection_->read(*parser, false); !got) {
      connection_.reset();
      response_.body_error = body_error(body_failure(got.error()));
      co_return std::move(response_);
    }
    response_.body = std::move(body.bytes);
    response_.body_read = true;
    // The connection is pooled only when the answer allows keep-alive; otherwise it is closed,
    // telling a TLS peer.
    if (parser->keep_alive()) pool_->keep(std::move(connection_));
    else co_await close(std::move(connection_));
    co_return std::move(response_);
  }
}

Task<Result<HttpResponse>> perform(std::shared_ptr<HttpConnections> pool, HttpClientSettings settings,
                                   HttpRequest request, Url url) {
  // The deadline covers the whole exchange: connecting, redirects and the body.
  const auto deadline = settings.timeout ? std::optional<Clock::time_point>(deadline_after(*settings.timeout))
                                         : std::nullopt;
  Exchange exchange(std::move(pool), settings, std::move(request), std::move(url), deadline);
  if (!deadline) co_return co_await exchange.run();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // The || operator cancels whichever side is still running when the other ends; index 0 means the
  // exchange finished first.
  auto outcome = co_await (exchange.run() || timer.async_wait(as_result));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // exchange outlives its cancelled run, so timed_out can still use the head it had gathered.
  co_return exchange.timed_out();
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), connections_(std::make_shared<HttpConnections>()) {}

HttpClient::~HttpClient() = default;

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The URL layer decides what an address means; nothing else guesses a
  // scheme.
  auto url = parse_url(request.url);
  // A URL that does not parse fails before any connection, its parse error as the cause.
  if (!url) co_return Error(send_failure(request.url), {url.error().message});
  if (url->scheme != "http" && url->scheme != "https")
    co_return Error(send_failure(request.url), {"URL scheme is not allowed"});
  // On a strand: the exchange races its time limit.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The pool's shared pointer travels with the exchange, keeping it alive for the whole request.
  auto exchange = perform(connections_, settings_, std::move(request), std::move(*url));
  co_return co_await asio::co_spawn(strand, std::move(exchange), asio::use_awaitable);
}

Task<Result<HttpResponse>> HttpClient::get(std::string url) const {
  HttpRequest req;
  req.url = std::move(url);
  co_return co_await send(std::move(req));
}

Task<Result<HttpResponse>> HttpClient::post(std::string url, Headers headers, std::string body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  co_return co_await send(std::move(req));
}

// Used for error messages; codes not listed give the placeholder text below.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace kc
