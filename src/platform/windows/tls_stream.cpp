// TlsStream over Windows' Schannel: SchannelClient turns records into plain
// bytes and back, the socket carries them.
#include "platform/tls_stream.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/windows/schannel.hpp"

namespace kc {

namespace {

using tcp = asio::ip::tcp;

// Sends our close_notify and ends there: nobody waits for the peer's.
constexpr std::chrono::seconds CLOSE_NOTIFY_LIMIT{1};
// Room for one whole TLS record, its header and trailer.
constexpr size_t READ_CHUNK = 16 * 1024 + 512;

// A peer that drops the connection mid-handshake often shows as a reset here.
bool dropped(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

}  // namespace

struct TlsStream::Impl {
  Impl(tcp::socket s, TlsTrust t) : socket(std::move(s)), trust(t), turn(socket.get_executor()) {
    turn.expires_at(asio::steady_timer::time_point::max());
  }

  tcp::socket socket;
  TlsTrust trust;
  std::optional<SchannelClient> tls;
  std::string plain;         // decrypted, not yet read
  size_t plain_at = 0;       // how much of `plain` the reader has taken
  bool leftover = false;     // bytes that came with the handshake's end wait for decryption
  bool peer_closed = false;  // its close_notify came, or TCP ended
  // Both directions write to the socket: the reader when the server asks for
  // a handshake answer (TLS 1.3 key updates). One at a time, in the order
  // their records were made; the other waits on `turn`.
  bool sending = false;
  asio::steady_timer turn;
  std::vector<char> raw = std::vector<char>(READ_CHUNK);

  Task<boost::system::error_code> send(std::string bytes) {
    while (sending) {
      co_await turn.async_wait(as_result);
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    }
    sending = true;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), as_result);
    sending = false;
    turn.cancel();  // wakes the other direction, if it waits
    co_return ec;
  }

  Task<Status> handshake_steps() {
    auto step = tls->handshake({});
    for (;;) {
      if (!step) co_return std::move(step).error();
      if (!step->send.empty()) {
        auto ec = co_await send(std::move(step->send));
        if (ec) co_return Error(ec.message());
      }
      if (step->done) break;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(raw), as_result);
      if (dropped(ec)) co_return Error("connection closed during the TLS handshake");
      if (ec) co_return Error(ec.message());
      step = tls->handshake(std::string_view(raw.data(), n));
    }
    leftover = true;
    co_return Ok{};
  }

  // Takes what the server sent into `plain`, and answers what asks for it.
  Task<Status> decrypt(std::string_view received) {
    auto d = tls->decrypt(received);
    if (!d) co_return std::move(d).error();
    if (plain_at == plain.size()) {
      plain.clear();
      plain_at = 0;
    }
    plain += d->plain;
    if (d->closed) peer_closed = true;
    if (!d->send.empty()) {
      auto ec = co_await send(std::move(d->send));
      if (ec) co_return Error(ec.message());
    }
    co_return Ok{};
  }
};

TlsStream::TlsStream(tcp::socket socket, TlsTrust trust) : impl_(std::make_unique<Impl>(std::move(socket), trust)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

tcp::socket& TlsStream::socket() { return impl_->socket; }

Task<Status> TlsStream::handshake(std::string server_name, std::optional<Clock::time_point> deadline) {
  Impl& s = *impl_;
  auto client = SchannelClient::create(server_name, s.trust == TlsTrust::System
                                                        ? SchannelClient::Trust::SystemAndName
                                                        : SchannelClient::Trust::AnyCertificate);
  if (!client) co_return std::move(client).error();
  s.tls.emplace(std::move(*client));
  if (!deadline) co_return co_await s.handshake_steps();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto outcome = co_await (s.handshake_steps() || timer.async_wait(as_result));
  if (outcome.index() == 1) co_return Error("timed out");
  co_return std::move(std::get<0>(outcome));
}

Task<Result<size_t>> TlsStream::read_some(asio::mutable_buffer buffer) {
  Impl& s = *impl_;
  if (!s.tls) co_return Error("TLS is not set up yet");
  if (buffer.size() == 0) co_return size_t{0};
  if (s.leftover) {
    s.leftover = false;
    auto done = co_await s.decrypt(std::string_view());
    if (!done) co_return std::move(done).error();
  }
  while (s.plain_at == s.plain.size() && !s.peer_closed) {
    auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(s.raw), as_result);
    if (ec == asio::error::eof) {
      s.peer_closed = true;  // TCP ended without close_notify
      break;
    }
    if (ec) co_return Error(ec.message());
    auto done = co_await s.decrypt(std::string_view(s.raw.data(), n));
    if (!done) co_return std::move(done).error();
  }
  const size_t n = std::min(buffer.size(), s.plain.size() - s.plain_at);
  std::memcpy(buffer.data(), s.plain.data() + s.plain_at, n);
  s.plain_at += n;
  co_return n;
}

Task<Status> TlsStream::write(asio::const_buffer buffer) {
  Impl& s = *impl_;
  if (!s.tls) co_return Error("TLS is not set up yet");
  if (buffer.size() == 0) co_return Ok{};
  auto records = s.tls->encrypt(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
  if (!records) co_return std::move(records).error();
  auto ec = co_await s.send(std::move(*records));
  if (ec) co_return Error(ec.message());
  co_return Ok{};
}

Task<void> TlsStream::close() {
  Impl& s = *impl_;
  if (s.tls) {
    auto bye = s.tls->close_notify();
    if (bye && !bye->empty()) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(CLOSE_NOTIFY_LIMIT));
      co_await (s.send(std::move(*bye)) || timer.async_wait(as_result));
    }
  }
  boost::system::error_code ignored;
  s.socket.close(ignored);
}

}  // namespace kc
