#pragma once
// Subtitle files handed to screens: SubRip (.srt) and WebVTT (.vtt), read as
// UTF-8 with or without a byte-order mark and with CRLF or LF line ends. Cast
// receivers want WebVTT, DLNA TVs SubRip, so each is converted to the other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kc {

enum class SubtitleFormat { SubRip, WebVtt };

struct SubtitleCue {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::vector<std::string> lines;  // the cue text as written in its format
};

struct ParsedSubtitles {
  SubtitleFormat format = SubtitleFormat::SubRip;
  std::string text;  // the input without byte-order mark, line ends as LF
  std::vector<SubtitleCue> cues;
};

// Reads SubRip or WebVTT text (valid UTF-8 expected); nullopt when it is
// neither: no WEBVTT header and not a single SubRip cue.
std::optional<ParsedSubtitles> parse_subtitles(std::string_view text);

// The subtitles as WebVTT, resp. SubRip: the text itself when it is already in
// that format, else a conversion of its cues. Cues without text are left out
// of a conversion.
std::string subtitles_as_webvtt(const ParsedSubtitles& subs);
std::string subtitles_as_subrip(const ParsedSubtitles& subs);

// A subtitle file ready to serve in both formats.
struct SubtitleFile {
  std::string name;  // the file name as the user has it, for the screen's menu
  std::string webvtt;
  std::string subrip;
  std::optional<int64_t> modified;  // whole seconds since 1970
};

// Reads and converts the file at `path` (blocking). The errors name the path:
// missing, unreadable, too large, not UTF-8, neither SubRip nor WebVTT.
Result<SubtitleFile> load_subtitle_file(const std::string& path);

}  // namespace kc
