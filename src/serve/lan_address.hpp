#pragma once
// Which of this machine's addresses a screen is handed for the file share.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Where the screen listens (its host may be a name).
struct ScreenEndpoint {
  std::string host;
  uint16_t port = 0;
};

// The IPv4 address of the interface that carries traffic to the SSDP group.
Result<std::string> local_lan_address();

// The local IPv4 address of the route to the screen: the local end of a UDP
// socket connected to it (a UDP connect sends nothing). Fails when the host
// does not resolve to an IPv4 address, no route leads there, or the address
// is one of this machine's own.
Task<Result<std::string>> local_address_toward(ScreenEndpoint screen);

// The address to hand the screen: the route to it when known and usable, the
// route to the SSDP group (`local_lan_address`) otherwise.
Task<Result<std::string>> share_address_for(std::optional<ScreenEndpoint> screen);

}  // namespace kc
