#include "platform/install_advice.hpp"

namespace kc {

// The program is looked for on PATH, which a running terminal does not see
// change.
std::string ffmpeg_install_advice() { return "install ffmpeg (winget install Gyan.FFmpeg), then open a new terminal"; }

}  // namespace kc
