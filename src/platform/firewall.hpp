#pragma once
// What to tell a user whose firewall may keep the screens out.
#include <cstdint>
#include <string>

namespace kc {

// How to let the screens in on TCP `port`, as a clause that follows "may be
// blocking it: ": on Windows the exact netsh command for its firewall.
std::string firewall_advice(uint16_t port);

}  // namespace kc
