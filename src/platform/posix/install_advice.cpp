/*
 * Gives the ffmpeg install hint for POSIX systems.
 */
#include "platform/install_advice.hpp"

namespace kc {

std::string ffmpeg_install_advice() {
  return "install ffmpeg from your system's packages (on Debian and Ubuntu: sudo apt install ffmpeg)";
}

}  // namespace kc
