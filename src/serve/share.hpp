#pragma once
// Shares one local file over HTTP so that a screen on the network can fetch it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr uint16_t DEFAULT_SHARE_PORT = 8765;

class FileShare {
 public:
  // What the screen is given: "http://" + LAN address + ":" + port + route path.
  std::string url;

  // Waits until the server task ends; its error if it ended with one (it
  // normally never ends). Dropping the share does not stop the server.
  Task<Status> wait();

  struct End;  // how the server task ended, shared with the task itself
  std::shared_ptr<End> end;
};

// Starts serving `path` on 0.0.0.0:`port` (0: a port the system picks) as a
// background task and returns as soon as it listens. Needs the runtime.
Task<Result<FileShare>> share_file(std::string path, uint16_t port);

// 16 lower-case hex digits: SipHash-1-3 of the wall-clock nanoseconds under a
// fresh random key.
std::string share_token();

// The IPv4 address of the interface that carries traffic to the SSDP group.
Result<std::string> local_lan_address();

}  // namespace kc
