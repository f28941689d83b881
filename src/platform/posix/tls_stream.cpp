// TlsStream over OpenSSL, through asio::ssl.
#include "platform/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace kc {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Sends our close_notify and ends there: nobody waits for the peer's.
constexpr std::chrono::seconds CLOSE_NOTIFY_LIMIT{1};

// The system's trust: OpenSSL's default places, so SSL_CERT_FILE and
// SSL_CERT_DIR work as in every other OpenSSL program.
ssl::context make_context(TlsTrust trust) {
  // Builds a client context limited to TLS 1.2 and 1.3 that verifies the peer in both trust modes;
  // the modes differ only in who judges the chain.
  ssl::context c(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_3_VERSION);
  c.set_verify_mode(ssl::verify_peer);
  if (trust == TlsTrust::System) {
    boost::system::error_code ignored;  // no store at all then rejects every certificate
    c.set_default_verify_paths(ignored);
  } else {
    // OpenSSL still checks the handshake signature against the presented
    // certificate's key, so the screen must hold that key; only its trust is
    // not judged.
    c.set_verify_callback([](bool, ssl::verify_context&) { return true; });
  }
  return c;
}

ssl::context& context_for(TlsTrust trust) {
  // There is one context per trust mode, built on first use and shared by every stream of that
  // mode; function-local statics make that first construction thread-safe.
  static ssl::context system = make_context(TlsTrust::System);
  static ssl::context any = make_context(TlsTrust::AnyCertificate);
  return trust == TlsTrust::System ? system : any;
}

// Only a literal address is accepted here; names are never resolved.
std::optional<asio::ip::address> ip_literal(const std::string& name) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(name, ec);
  if (ec) return std::nullopt;
  return address;
}

// Turns OpenSSL's verify result into a short reason, for example X509_V_ERR_CERT_HAS_EXPIRED gives
// "expired". Codes not listed fall back to OpenSSL's own text.
std::string certificate_reason(long code, const std::string& server_name) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "self-signed";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "not valid for " + server_name;
    case X509_V_ERR_CERT_REVOKED: return "revoked";
    default: return X509_verify_cert_error_string(code);
  }
}

// A peer that closes TCP without close_notify shows up as stream_truncated, and both it and a
// plain eof count as the stream's end.
bool stream_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

struct TlsStream::Impl {
  // The ssl::stream takes the socket and a reference to the shared context, which lives as long as
  // the program.
  Impl(tcp::socket socket, TlsTrust t) : trust(t), stream(std::move(socket), context_for(t)) {}
  TlsTrust trust;
  ssl::stream<tcp::socket> stream;
};

TlsStream::TlsStream(tcp::socket socket, TlsTrust trust) : impl_(std::make_unique<Impl>(std::move(socket), trust)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

tcp::socket& TlsStream::socket() { return impl_->stream.next_layer(); }

Task<Status> TlsStream::handshake(std::string server_name, std::optional<Clock::time_point> deadline) {
  SSL* handle = impl_->stream.native_handle();
  const auto ip = ip_literal(server_name);
  // SNI is sent only for names, since a literal IP address is not allowed as a server name there.
  if (!ip) SSL_set_tlsext_host_name(handle, server_name.c_str());
  if (impl_->trust == TlsTrust::System) {
    if (ip) {
      // A literal address is checked against the certificate's IP entries and a name against its
      // DNS names; partial wildcards are refused.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), server_name.c_str());
    } else {
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(handle, server_name.c_str());
    }
  }

  boost::system::error_code ec;
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    // The handshake races the timer, and awaitable_operators cancels whichever of the two loses.
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto outcome =
        co_await (impl_->stream.async_handshake(ssl::stream_base::client, as_result) || timer.async_wait(as_result));
    // Index 1 means the timer finished first and the handshake was cancelled.
    if (outcome.index() == 1) co_return Error("timed out");
    ec = std::get<0>(std::get<0>(outcome));
  } else {
    std::tie(ec) = co_await impl_->stream.async_handshake(ssl::stream_base::client, as_result);
  }
  if (!ec) co_return Ok{};
  // A failed certificate check is reported ahead of the transport error, because that error alone
  // would not say why the peer was refused.
  const long verified = SSL_get_verify_result(handle);
  if (verified != X509_V_OK) co_return Error("invalid peer certificate: " + certificate_reason(verified, server_name));
  if (stream_ended(ec)) co_return Error("connection closed during the TLS handshake");
  co_return Error(ec.message());
}

Task<Result<size_t>> TlsStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await impl_->stream.async_read_some(buffer, as_result);
  // Bytes read are returned even when an error arrived with them.
  if (n > 0) co_return n;
  // Zero tells the caller the peer ended the stream, either with close_notify or by closing the
  // connection.
  if (stream_ended(ec)) co_return size_t{0};
  co_return Error(ec.message());
}

Task<Status> TlsStream::write(asio::const_buffer buffer) {
  // async_write keeps writing until the whole buffer is sent or an error stops it.
  auto [ec, n] = co_await asio::async_write(impl_->stream, buffer, as_result);
  if (ec) co_return Error(ec.message());
  co_return Ok{};
}

Task<void> TlsStream::close() {
  // As if the peer's close_notify had come: OpenSSL then sends ours and is
  // done, instead of reading until the peer answers.
  SSL_set_shutdown(impl_->stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  using namespace asio::experimental::awaitable_operators;
  // The shutdown races a one-second timer, so a peer that never reads cannot hold up close.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(CLOSE_NOTIFY_LIMIT));
  co_await (impl_->stream.async_shutdown(as_result) || timer.async_wait(as_result));
  boost::system::error_code ignored;
  // The socket is closed whatever the shutdown ended in; its error is ignored because nothing
  // further is done with the connection.
  impl_->stream.next_layer().close(ignored);
}

}  // namespace kc
