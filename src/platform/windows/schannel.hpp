#pragma once
// A TLS client on Windows' Schannel, free of I/O: bytes from the server go
// in, bytes for the server come out, so that any transport can carry it
// (platform/windows only). TLS 1.2; TLS 1.3 where the system offers it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kc {

class SchannelClient {
 public:
  enum class Trust {
    // Any certificate: the caller checks the peer's itself (the Cast channel).
    AnyCertificate,
    // A chain to a root the system trusts, for the server name (web pages).
    SystemAndName,
  };

  // `server_name` goes out as SNI and is what SystemAndName checks.
  static Result<SchannelClient> create(std::string server_name, Trust trust);

  SchannelClient(SchannelClient&&) noexcept;
  SchannelClient& operator=(SchannelClient&&) noexcept;
  ~SchannelClient();

  struct Step {
    std::string send;   // for the server, in this order, before anything else
    bool done = false;  // the handshake is over
  };
  // Feeds what the server sent (nothing at the start); more is needed while
  // the step is not done and sends nothing.
  Result<Step> handshake(std::string_view received);

  // Records for the server that carry `plain`.
  Result<std::string> encrypt(std::string_view plain);

  struct Decrypted {
    std::string plain;
    std::string send;     // rare: handshake answers the server asked for
    bool closed = false;  // the server's close_notify came
  };
  // Feeds what the server sent; returns what whole records held. Bytes left
  // over from the handshake come first.
  Result<Decrypted> decrypt(std::string_view received);

  // The close_notify alert for the server.
  Result<std::string> close_notify();

  // The server's certificate (DER), once the handshake is done.
  std::vector<uint8_t> peer_certificate() const;

 private:
  struct State;
  explicit SchannelClient(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kc
