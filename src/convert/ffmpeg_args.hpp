#pragma once
// ffmpeg's command line for a conversion, as a list: no shell reads it.
#include <string>
#include <vector>

#include "convert/decide.hpp"
#include "convert/media_info.hpp"

namespace kc {

// x264's speed setting for a full conversion: 1080p at more than real time
// on two cores. Measured (bench/convert_speed.cpp, 1080p30 HEVC with noise in
// every picture, CPU seconds per second of film, HEVC decoding included):
// veryfast 1.35, superfast 1.16, ultrafast 0.73. veryfast leaves no room on
// two cores; ultrafast drops CABAC, B-pictures and deblocking, which the
// screen's network pays for in bitrate.
inline constexpr const char* X264_PRESET = "superfast";
// A key picture this often (seconds) in what x264 makes: a fragment and a
// place to start from.
inline constexpr int KEY_FRAME_SECONDS = 2;

// The arguments (without the program name) that make ffmpeg write `path`,
// converted as `decision` says, from `start_seconds` on, to its standard
// output. `decision.mode` must not be None.
std::vector<std::string> ffmpeg_arguments(const std::string& path, const MediaInfo& media, const Decision& decision,
                                          double start_seconds);

}  // namespace kc
