#pragma once
// What to tell a user about this system: how its firewall lets the screens
// in, how it installs the programs this one runs. Worded per system.
#include <cstdint>
#include <string>

namespace kc {

// How to let the screens in on TCP `port`, as a clause that follows "may be
// blocking it: ": on Windows the exact netsh command for its firewall.
std::string firewall_advice(uint16_t port);

// How to install ffmpeg (with ffprobe) here, as a clause that can follow
// "To convert what a screen cannot play, ".
std::string ffmpeg_install_advice();

}  // namespace kc
