#include "cli/advice.hpp"

namespace kc {

// Linux has no one firewall tool to name.
std::string firewall_advice(uint16_t port) {
  return "allow incoming TCP port " + std::to_string(port) + " in this machine's firewall";
}

std::string ffmpeg_install_advice() {
  return "install ffmpeg from your system's packages (on Debian and Ubuntu: sudo apt install ffmpeg)";
}

}  // namespace kc
