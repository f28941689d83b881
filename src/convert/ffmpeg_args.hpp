#pragma once
// ffmpeg's command line for a conversion, as a list: no shell reads it.
#include <string>
#include <vector>

#include "convert/decide.hpp"
#include "convert/media_info.hpp"

namespace kc {

// x264's speed setting for a full conversion: fast enough for 1080p at more
// than real time on two cores.
inline constexpr const char* X264_PRESET = "veryfast";
// A key picture this often (seconds) in what x264 makes: a fragment and a
// place to start from.
inline constexpr int KEY_FRAME_SECONDS = 2;

// The arguments (without the program name) that make ffmpeg write `path`,
// converted as `decision` says, from `start_seconds` on, to its standard
// output. `decision.mode` must not be None.
std::vector<std::string> ffmpeg_arguments(const std::string& path, const MediaInfo& media, const Decision& decision,
                                          double start_seconds);

}  // namespace kc
