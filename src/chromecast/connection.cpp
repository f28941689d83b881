#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "chromecast/cast.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/tls_stream.hpp"

namespace kc {

namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A DNS name a TLS client accepts as a server name: labels of letters,
// digits, '-' and '_', no label empty, longer than 63 or starting or ending
// with '-', at most 253 characters, one optional final dot, and a last label
// that is not all digits (that would pass for an IPv4 address).
bool is_valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool last_all_digits = true;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_') return false;
      if (!std::isdigit(u)) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

// Resolving and every attempt within 5 s, with the runtime's texts.
Task<Result<tcp::socket>> open_tcp(std::string host, uint16_t port) {
  auto socket = co_await connect_tcp(std::move(host), port, deadline_after(uint64_t{5}));
  if (socket) co_return std::move(*socket);
  const TcpConnectError& e = socket.error();
  switch (e.kind) {
    case TcpConnectError::Kind::NoAddress:
      if (e.detail.empty()) co_return Error("could not resolve to any address");
      co_return Error("could not resolve to any address", {e.detail});
    case TcpConnectError::Kind::TimedOut: co_return Error("deadline has elapsed");
    case TcpConnectError::Kind::Failed: break;
  }
  co_return Error(e.detail);
}

}  // namespace

struct CastConnection::Impl {
  Impl(Strand s, tcp::socket sock) : strand(std::move(s)), stream(std::move(sock), TlsTrust::AnyCertificate) {}

  Strand strand;
  // Cast screens present device certificates issued under Google's own
  // roots, which no system trust store holds: any certificate is accepted,
  // but the screen must still prove it holds the certificate's key.
  TlsStream stream;
  uint64_t request_counter = 0;
  std::optional<std::string> transport_id;
  std::optional<int64_t> media_session_id;

  Task<Result<std::optional<CastMessage>>> receive_on_strand(Clock::time_point deadline) {
    ReadExact read_exact = [this](asio::mutable_buffer buf) -> Task<Status> {
      while (buf.size() > 0) {
        auto n = co_await stream.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error("early eof");
        buf += *n;
      }
      co_return Ok{};
    };
    asio::steady_timer timer(strand, deadline);
    auto [order, failure, frame, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, read_cast_frame(std::move(read_exact)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return std::optional<CastMessage>();
    if (failure) std::rethrow_exception(failure);
    if (!frame) co_return std::move(frame).error();
    co_return std::optional<CastMessage>(std::move(*frame));
  }
};

CastConnection::CastConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CastConnection::CastConnection(CastConnection&&) noexcept = default;
CastConnection& CastConnection::operator=(CastConnection&&) noexcept = default;
CastConnection::~CastConnection() = default;

Task<Result<CastConnection>> CastConnection::connect(std::string host, uint16_t port) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);

  auto tcp_conn = co_await asio::co_spawn(strand, open_tcp(host, port), asio::use_awaitable);
  if (!tcp_conn) co_return std::move(tcp_conn).error();

  // Requests are small and often go out back to back; Nagle would hold the
  // second one for the screen's delayed ACK.
  boost::system::error_code ignored;
  tcp_conn->set_option(tcp::no_delay(true), ignored);
  auto impl = std::make_unique<Impl>(strand, std::move(*tcp_conn));
  // The server name goes out only for DNS names; a host that is neither that
  // nor an address literal is named "chromecast" instead.
  const std::string name = is_ip_literal(host) || is_valid_dns_name(host) ? host : "chromecast";
  // The handshake has no time limit of its own; on the strand like every
  // operation of the stream.
  auto handshake = impl->stream.handshake(name, std::nullopt);
  if (auto st = co_await asio::co_spawn(strand, std::move(handshake), asio::use_awaitable); !st) {
    co_return std::move(st).error();
  }

  CastConnection conn(std::move(impl));
  const Json connect_request = {{"type", "CONNECT"}};
  if (auto st = co_await conn.send(RECEIVER_ID, NS_CONNECTION, connect_request); !st) {
    co_return std::move(st).error();
  }
  co_return conn;
}

Task<Status> CastConnection::send(std::string destination, std::string ns, Json payload) {
  const std::string frame = encode_cast_message(SENDER_ID, destination, ns, to_compact(payload));
  co_return co_await impl_->stream.write(asio::buffer(frame));
}

Task<Result<std::optional<CastMessage>>> CastConnection::receive(Clock::time_point deadline) {
  // Both the read and its timer run on the connection's strand, so the one
  // that finishes first can cancel the other safely on a threaded runtime.
  co_return co_await asio::co_spawn(impl_->strand, impl_->receive_on_strand(deadline), asio::use_awaitable);
}

uint64_t CastConnection::next_request_id() { return ++impl_->request_counter; }

const std::optional<std::string>& CastConnection::transport_id() const { return impl_->transport_id; }

std::optional<int64_t> CastConnection::media_session_id() const { return impl_->media_session_id; }

std::optional<std::string>& CastConnection::transport_slot() { return impl_->transport_id; }
std::optional<int64_t>& CastConnection::session_slot() { return impl_->media_session_id; }

namespace detail {

Task<Status> await_reply(CastConnection& conn, uint64_t secs, std::string ns, std::string type,
                         std::function<bool(const Json&)> take) {
  const auto deadline = deadline_after(secs);
  for (;;) {
    auto got = co_await conn.receive(deadline);
    if (!got) co_return std::move(got).error();
    if (!*got) co_return Error("the device did not answer in " + std::to_string(secs) + "s");
    const CastMessage& msg = **got;
    const Json& msg_type = member(msg.payload, "type");
    if (msg.namespace_ == NS_HEARTBEAT && is_string_equal(msg_type, "PING")) {
      const Json pong = {{"type", "PONG"}};
      auto st = co_await conn.send(msg.source_id, NS_HEARTBEAT, pong);
      if (!st) co_return st;
      continue;
    }
    if (is_string_equal(msg_type, "LOAD_FAILED") || is_string_equal(msg_type, "LAUNCH_ERROR") ||
        is_string_equal(msg_type, "INVALID_REQUEST")) {
      co_return Error("the device refused it: " + to_compact(msg.payload));
    }
    if (msg.namespace_ == ns && is_string_equal(msg_type, type) && take(msg.payload)) {
      co_return Ok{};
    }
  }
}

}  // namespace detail

}  // namespace kc
