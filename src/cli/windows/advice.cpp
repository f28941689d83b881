#include "cli/advice.hpp"

namespace kc {

std::string firewall_advice(uint16_t port) {
  const std::string p = std::to_string(port);
  return "allow incoming TCP port " + p +
         " in Windows Defender Firewall (as administrator: netsh advfirewall firewall add rule name=\"korvo-cast " + p +
         "\" dir=in action=allow protocol=TCP localport=" + p + ")";
}

// The program is looked for on PATH, which a running terminal does not see
// change.
std::string ffmpeg_install_advice() { return "install ffmpeg (winget install Gyan.FFmpeg), then open a new terminal"; }

}  // namespace kc
