#include "platform/firewall.hpp"

namespace kc {

// Linux has no one firewall tool to name.
std::string firewall_advice(uint16_t port) {
  return "allow incoming TCP port " + std::to_string(port) + " in this machine's firewall";
}

}  // namespace kc
