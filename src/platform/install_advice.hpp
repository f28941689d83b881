#pragma once
// How a user gets the optional programs this one runs.
#include <string>

namespace kc {

// How to install ffmpeg (with ffprobe) here, as a clause that can follow
// "To convert what a screen cannot play, ".
std::string ffmpeg_install_advice();

}  // namespace kc
