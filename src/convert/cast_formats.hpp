#pragma once
// What the Default Media Receiver of each Google Cast model plays.
#include <span>
#include <string_view>

namespace kc {

struct CastModelFormats {
  std::string_view model;  // the device record's model text, compared without regard to case
  int h264_level;          // highest H.264 level times ten (41 = 4.1)
  int hevc_level;          // highest HEVC level times ten; 0: no HEVC
  bool vp9;                // VP9 profiles 0 and 2
  int max_width;           // the largest picture it shows
  int max_height;
};

// What every model plays; also taken for a model not in the table, as for
// a screen named by its address, whose model is unknown.
const CastModelFormats& cast_formats_every_model();
const CastModelFormats& cast_formats_for_model(std::string_view model);

// Containers, as MediaInfo names them, and sound codecs, as ffprobe names
// them, that every model plays.
std::span<const std::string_view> cast_containers();
bool cast_plays_sound(std::string_view codec);

}  // namespace kc
