#pragma once
// A TLS client stream over a connected TCP socket: the HTTP client's https
// and the Cast channel. No TLS library shows through this header; each system
// has its side (posix/tls_stream.cpp: OpenSSL through asio::ssl).
//
// What an implementation must do:
// - offer TLS 1.2 and 1.3 and nothing older, as a client without a certificate
//   of its own, negotiating no application protocol;
// - `handshake`: send `server_name` as the server name indication when it is
//   a DNS name (never an IP literal); under TlsTrust::System, check the chain
//   against the system's trust store and the certificate against
//   `server_name` (RFC 6125: DNS names, one left-most wildcard label; IP
//   literals against IP addresses); under TlsTrust::AnyCertificate, accept any
//   certificate but still verify the handshake signature with its key. Give
//   up at `deadline` with "timed out";
// - `read_some`: at least one byte, or 0 once the peer ended the stream
//   (close_notify, or TCP closed without it);
// - `write`: all of the bytes, or an error;
// - every operation honours Asio's per-operation cancellation (terminal):
//   callers race reads against timers. Operations run on the caller's
//   executor, which is a strand, one operation of each direction at a time;
// - `close`: send close_notify, best effort and without waiting for the peer's,
//   then close the socket. Dropping the stream closes the socket without it.
//
// Error texts (Error::message): a rejected certificate gives
// "invalid peer certificate: " and one of "expired", "not yet valid",
// "self-signed", "unknown issuer", "not valid for NAME" (NAME as given to
// handshake), "revoked", or the library's own reason; a peer that closes
// during the handshake gives "connection closed during the TLS handshake";
// anything else the library's or the system's own text.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

enum class TlsTrust {
  System,          // web pages, descriptions and SOAP over https
  AnyCertificate,  // Cast screens: device certificates under Google's roots, which no system trusts
};

class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, TlsTrust trust);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // No time limit when `deadline` is empty.
  Task<Status> handshake(std::string server_name, std::optional<Clock::time_point> deadline);
  Task<Result<size_t>> read_some(asio::mutable_buffer buffer);
  Task<Status> write(asio::const_buffer buffer);
  Task<void> close();

  asio::ip::tcp::socket& socket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc
