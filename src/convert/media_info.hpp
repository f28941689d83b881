#pragma once
// What ffprobe tells of a media file, reduced to what the choice of a
// conversion needs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc {

// A subtitle stream held as text inside the file (SubRip, ASS, mov_text,
// WebVTT); pictures of text (PGS, DVB) are not counted.
struct TextSubtitleStream {
  int index = 0;         // ffprobe's stream index, for ffmpeg's -map 0:INDEX
  std::string codec;     // "subrip", "ass", "mov_text", "webvtt"...
  std::string language;  // as the file says (ISO 639-2, "eng"), or empty

  bool operator==(const TextSubtitleStream&) const = default;
};

struct MediaInfo {
  // "mp4" (also QuickTime), "webm", "matroska", "mpegts", "mp3", "wav",
  // "ogg", "flac", "avi" or else ffprobe's first format name.
  std::string container;
  std::string video_codec;    // ffprobe's codec name ("h264", "hevc"), empty when none
  std::string video_profile;  // "High", "Main 10"...
  int video_level = 0;        // ffprobe's level: 41 for H.264 4.1, 153 for HEVC 5.1
  int bit_depth = 0;          // of the video samples; 0 when unknown
  int width = 0;
  int height = 0;
  std::string audio_codec;  // "aac", "ac3"..., empty when none
  int channels = 0;
  double duration = 0;  // seconds; 0 when unknown
  std::vector<TextSubtitleStream> subtitles;
  int video_stream = -1;  // stream indexes of the chosen video and audio
  int audio_stream = -1;

  bool operator==(const MediaInfo&) const = default;
};

// The record of ffprobe's "-of json -show_format -show_streams" output, or
// nothing when the text is not such an answer or names no format.
std::optional<MediaInfo> parse_probe_json(std::string_view text);

}  // namespace kc
