/*
 * Builds the advice for a blocked port: open that TCP port, with the netsh command that adds an
 * inbound allow rule for it.
 */
#include "platform/firewall.hpp"

namespace kc {

std::string firewall_advice(uint16_t port) {
  const std::string p = std::to_string(port);
  return "allow incoming TCP port " + p +
         " in Windows Defender Firewall (as administrator: netsh advfirewall firewall add rule name=\"korvo-cast " + p +
         "\" dir=in action=allow protocol=TCP localport=" + p + ")";
}

}  // namespace kc
